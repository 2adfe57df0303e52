#!/usr/bin/python3
"""Opens one stored attention record the way a phone would, independently of the host:
the labels are read from the protocol document itself, the crypto is Python's.

  open_attention_record.py PROTOCOL_MD TOKEN_HEX HOST_ID RECIPIENT SEALED_HEX
prints the event JSON; exits 1 when the record does not open, 2 when its recipient tag
or host id is not the pair's.
"""
import hashlib
import hmac
import json
import re
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def labels(document):
    section = document.split("## Agent attention records", 1)[1]
    found = {}
    for role, length, value in re.findall(r"^\|\s*([a-z -]+?)\s*\|\s*(\d+)\s*\|\s*`([^`]+)`\s*\|", section, re.M):
        if role not in found:
            if len(value) != int(length):
                raise ValueError("label length mismatch: " + role)
            found[role] = value.encode("ascii")
    return found


def hkdf(token, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(token)


def main(argv):
    document, token_hex, host_id, recipient, sealed_hex = argv[1:6]
    table = labels(open(document, encoding="utf-8").read())
    token = bytes.fromhex(token_hex)
    info = host_id.lower().encode()
    key = hkdf(token, table["payload-key salt"], info)
    route = hkdf(token, table["route-key salt"], info)
    expected = hmac.new(route, table["recipient label"], hashlib.sha256).hexdigest()
    if expected != recipient:
        return 2
    sealed = bytes.fromhex(sealed_hex)
    aad = table["sealing label"] + expected.encode()
    plaintext = ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], aad)
    event = json.loads(plaintext)
    if event["hostID"].upper() != host_id.upper():
        return 2
    print(plaintext.decode())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:
        print(type(error).__name__, error, file=sys.stderr)
        sys.exit(1)
