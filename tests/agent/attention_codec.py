#!/usr/bin/python3
"""Independent implementation of the sealed agent attention event, for cross-checks.

  derive TOKEN_HEX HOST_ID                     -> recipient id, payload key (hex)
  seal TOKEN_HEX HOST_ID NONCE_HEX JSON_TEXT   -> sealed bytes (hex)
  open TOKEN_HEX HOST_ID SEALED_HEX            -> the event JSON, or exit 1
"""
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PAYLOAD_SALT = b"tessary.agent-attention.payload-salt"
ROUTE_SALT = b"tessary.agent-attention.route-salt"
RECIPIENT_LABEL = b"tessary.agent-attention.rcpt"
SEALING_LABEL = b"tessary.agent-attention.aad.1"


def hkdf(token, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(token)


def keys(token_hex, host_id):
    token = bytes.fromhex(token_hex)
    info = host_id.lower().encode()
    key = hkdf(token, PAYLOAD_SALT, info)
    route = hkdf(token, ROUTE_SALT, info)
    recipient = hmac.new(route, RECIPIENT_LABEL, hashlib.sha256).hexdigest()
    return key, recipient


def main(argv):
    command, token_hex, host_id = argv[1], argv[2], argv[3]
    key, recipient = keys(token_hex, host_id)
    aad = SEALING_LABEL + recipient.encode()
    if command == "derive":
        print(recipient)
        print(key.hex())
    elif command == "seal":
        nonce = bytes.fromhex(argv[4])
        print((nonce + ChaCha20Poly1305(key).encrypt(nonce, argv[5].encode(), aad)).hex())
    elif command == "open":
        sealed = bytes.fromhex(argv[4])
        plaintext = ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], aad)
        event = json.loads(plaintext)
        if event["hostID"].upper() != host_id.upper():
            return 2
        print(plaintext.decode())
    else:
        return 64
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # a failed tag or bad input
        print(type(error).__name__, file=sys.stderr)
        sys.exit(1)
