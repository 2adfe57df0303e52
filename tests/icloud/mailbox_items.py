#!/usr/bin/python3
"""Independent reference for the cloud mailbox items, using python3-cryptography only.

The associated-data label is read from docs/protocol.md ("Cloud mailbox" section), so the
document and the C++ core are checked together.

  mailbox_items.py open '{"doc":PATH,"token":HEX,"host_id":UUID,"items":[B64,...]}'
      prints one JSON line per item: the envelope object, or {"error": "..."}.
  mailbox_items.py seal '{"doc":PATH,"token":HEX,"host_id":UUID,"plaintext":TEXT}'
      prints the sealed item as Base64 (random nonce).
"""
import base64
import json
import os
import re
import sys
import uuid

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def mailbox_label(doc_path: str) -> bytes:
    text = open(doc_path, encoding="utf-8").read()
    section = text.split("## Cloud mailbox", 1)[1].split("\n## ", 1)[0]
    match = re.search(r"associated data: the (\d+) ASCII bytes `([^`]+)`", section)
    if not match:
        sys.exit("no mailbox label in " + doc_path)
    label = match.group(2).encode("ascii")
    if len(label) != int(match.group(1)):
        sys.exit("mailbox label length does not match the document")
    return label


def main() -> None:
    mode, args = sys.argv[1], json.loads(sys.argv[2])
    key = bytes.fromhex(args["token"])
    aad = mailbox_label(args["doc"]) + str(uuid.UUID(args["host_id"])).lower().encode()
    aead = ChaCha20Poly1305(key)
    if mode == "seal":
        nonce = os.urandom(12)
        print(base64.b64encode(nonce + aead.encrypt(nonce, args["plaintext"].encode(), aad)).decode())
        return
    for item in args["items"]:
        raw = base64.b64decode(item, validate=True)
        try:
            plain = aead.decrypt(raw[:12], raw[12:], aad)
        except InvalidTag:
            print(json.dumps({"error": "authentication"}))
            continue
        print(json.dumps(json.loads(plain), sort_keys=True))


if __name__ == "__main__":
    main()
