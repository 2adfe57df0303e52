#!/usr/bin/python3
"""Independent reference for the pairing handshake and the sealed session.

Takes one JSON argument of hex inputs and prints the derived values as JSON, using
python3-cryptography only, so that the C++ core can be checked against it.
"""
import base64
import hashlib
import hmac
import json
import struct
import sys
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROOF_LABEL = b"tessary-pairing-proof-v001"
SALT_LABEL = b"tessary-session-salt-v001"
SESSION_INFO = b"tessary-session-v001"
HOST_SEALS_INFO = b"tessary-h2c-v1"
CLIENT_SEALS_INFO = b"tessary-c2h-v1"


def prefixed(value: bytes) -> bytes:
    return struct.pack(">I", len(value)) + value


def hkdf(ikm: bytes, salt, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def raw_public(private: X25519PrivateKey) -> bytes:
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main() -> None:
    args = json.loads(sys.argv[1])
    h = lambda k: bytes.fromhex(args[k])
    host = X25519PrivateKey.from_private_bytes(h("host_private"))
    client = X25519PrivateKey.from_private_bytes(h("client_private"))
    host_id = str(uuid.UUID(args["host_id"])).lower()
    client_id = str(uuid.UUID(args["client_id"])).lower()
    secret, client_nonce, server_nonce = h("secret"), h("client_nonce"), h("server_nonce")
    client_public = raw_public(client)

    message = PROOF_LABEL + prefixed(host_id.encode()) + prefixed(client_id.encode())
    message += prefixed(client_public) + prefixed(client_nonce)
    proof = hmac.new(secret, message, hashlib.sha256).digest()
    salt = hashlib.sha256(SALT_LABEL + prefixed(secret) + prefixed(client_nonce) + prefixed(server_nonce)).digest()

    shared = host.exchange(X25519PublicKey.from_public_bytes(client_public))
    assert shared == client.exchange(X25519PublicKey.from_public_bytes(raw_public(host)))
    master = hkdf(shared, salt, SESSION_INFO)
    host_seals = hkdf(master, None, HOST_SEALS_INFO)
    client_seals = hkdf(master, None, CLIENT_SEALS_INFO)
    session_id = hashlib.sha256(master).digest()[:16]

    box = h("envelope_nonce") + ChaCha20Poly1305(host_seals).encrypt(h("envelope_nonce"), h("plaintext"), None)
    out = {
        "host_public": raw_public(host).hex(),
        "client_public": client_public.hex(),
        "proof_message_length": len(message),
        "proof": proof.hex(),
        "salt": salt.hex(),
        "shared": shared.hex(),
        "master": master.hex(),
        "host_seals": host_seals.hex(),
        "client_seals": client_seals.hex(),
        "session_id": session_id.hex(),
        "sealed_box": box.hex(),
        "envelope_json": json.dumps({"counter": 1, "sealedBox": base64.b64encode(box).decode()},
                                    separators=(",", ":"), sort_keys=True),
    }
    # A box the C++ side sealed as the phone: open it as the host would.
    if args.get("client_box"):
        client_box = h("client_box")
        opened = ChaCha20Poly1305(client_seals).decrypt(client_box[:12], client_box[12:], None)
        out["client_box_plaintext"] = opened.hex()
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
