#!/usr/bin/python3
"""Test relay service: HTTPS and WebSocket signalling relay for the tests (aiohttp, Debian python3-aiohttp).

Start it (the C++ tests do this through tests/support/TestRelay.hpp):

    /usr/bin/python3 tests/support/relay/test_relay.py --state-dir DIR --credential HOSTID:TOKENHEX [--port N]
                     [--untrusted] [--bind 127.0.0.1]

On first start it makes, in DIR, a CA of its own (ca.pem: the only trust the client under test
gets, through SSL_CERT_FILE with SSL_CERT_DIR unset), a server certificate for localhost,
127.0.0.1 and ::1, and a second CA with its own server certificate that no trust store knows
(served with --untrusted). A restart with the same DIR and port serves the same certificates.
It prints "READY <port>" on stdout once it listens, and appends one JSON object per event to
DIR/log.jsonl (requests with their headers, TLS server names, WebSocket opens, pings, messages,
closes), which the tests read.

Relay paths (below /v1/hosts/<host id in lower case>/): POST devices/register (204),
GET ice-servers (the configured list), GET connect (WebSocket). Every request must carry
"Authorization: Bearer <key>"; the key is derived from the host's access token and compared in
constant time. Envelopes from the host's socket (X-Tessary-Device equal to the host id) go to
every phone socket of that host id, and those of a phone socket go to the host's sockets.

Misbehaviour is scripted per test through JSON lines on stdin, each answered by "OK <n>":
  {"set": {"register_status": 200}}       answer register with this status (default 204)
  {"set": {"ice_status": 500}}            status of ice-servers (default 200)
  {"set": {"ice_body": "<json text>"}}    body of ice-servers (default: one STUN server)
  {"set": {"ice_pad_to": 65537}}          pad the ice-servers body with spaces to this size
  {"set": {"ice_chunked": true}}          send the ice-servers body chunked (no Content-Length), 4 KiB a chunk
  {"set": {"never_pong": true}}           read pings, never answer them
  {"credential": "HOSTID:TOKENHEX"}       accept this host's credential from now on (a host paired meanwhile)
  {"drop": "all"|"host"|"phones"}         abort those WebSocket connections (no close frame)
  {"send": "host"|"phones", "text": T}    send T as a text message to those sockets
  {"send": "host"|"phones", "size": N}    send N bytes of binary filler to those sockets
"""

import argparse
import asyncio
import base64
import datetime
import hmac
import ipaddress
import json
import os
import ssl
import sys
import time

from aiohttp import WSMsgType, web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

BEARER_SALT = b"tessary.relay.bearer.v1"
DEFAULT_ICE = json.dumps({"servers": [{"urls": ["stun:127.0.0.1:3478"]}]})


def bearer_value(token: bytes, host_id: str) -> str:
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=BEARER_SALT, info=host_id.lower().encode()).derive(token)
    return "Bearer " + base64.urlsafe_b64encode(key).decode().rstrip("=")


# ----------------------------------------------------------------------------------------------
# Certificates

def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def _write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_chain(directory, prefix, ca_name):
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name(ca_name)).issuer_name(_name(ca_name))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1"))]
    extra = os.environ.get("TESSARY_RELAY_EXTRA_IP")
    if extra:
        names.append(x509.IPAddress(ipaddress.ip_address(extra)))
    cert = (x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    _write_cert(os.path.join(directory, prefix + "ca.pem"), ca)
    _write_cert(os.path.join(directory, prefix + "server.pem"), cert)
    _write_key(os.path.join(directory, prefix + "server.key"), key)


def ensure_certificates(directory):
    if not os.path.exists(os.path.join(directory, "server.key")):
        make_chain(directory, "", "Tessary Test Relay CA")
    if not os.path.exists(os.path.join(directory, "untrusted-server.key")):
        make_chain(directory, "untrusted-", "Tessary Unknown CA")


# ----------------------------------------------------------------------------------------------
# The relay

class Relay:
    def __init__(self, args):
        self.state_dir = args.state_dir
        self.log_file = open(os.path.join(args.state_dir, "log.jsonl"), "a", buffering=1)
        self.bearers = {}
        for entry in args.credential:
            host_id, token_hex = entry.split(":", 1)
            self.bearers[host_id.lower()] = bearer_value(bytes.fromhex(token_hex), host_id)
        self.config = {"register_status": 204, "ice_status": 200, "ice_body": DEFAULT_ICE, "ice_pad_to": 0,
                       "ice_chunked": False, "never_pong": False}
        self.sockets = []  # (host_id, role, WebSocketResponse)

    def log(self, event, **fields):
        entry = {"t": time.monotonic(), "event": event}
        entry.update(fields)
        self.log_file.write(json.dumps(entry, sort_keys=True) + "\n")

    def authorized(self, request, host_id):
        expected = self.bearers.get(host_id)
        received = request.headers.get("Authorization", "")
        if expected is None:
            hmac.compare_digest(received.encode(), b"Bearer " + b"x" * 43)
            return False
        return hmac.compare_digest(received.encode(), expected.encode())

    def log_request(self, request):
        self.log("request", method=request.method, path=request.path, query=request.query_string,
                 headers={k: v for k, v in request.headers.items()},
                 body_length=request.content_length, has_body=request.body_exists)

    async def register(self, request):
        self.log_request(request)
        host_id = request.match_info["host"]
        if not self.authorized(request, host_id) or "X-Tessary-Device" not in request.headers:
            return web.Response(status=401)
        status = self.config["register_status"]
        return web.Response(status=status) if status != 200 else web.Response(status=200, text="{}")

    async def ice_servers(self, request):
        self.log_request(request)
        host_id = request.match_info["host"]
        if not self.authorized(request, host_id):
            return web.Response(status=401)
        body = self.config["ice_body"].encode()
        pad_to = self.config["ice_pad_to"]
        if pad_to > len(body):
            body = body + b" " * (pad_to - len(body))
        if not self.config["ice_chunked"]:
            return web.Response(status=self.config["ice_status"], body=body, content_type="application/json")
        response = web.StreamResponse(status=self.config["ice_status"])
        response.content_type = "application/json"
        response.enable_chunked_encoding()
        await response.prepare(request)
        sent = 0
        try:
            for start in range(0, len(body), 4096):
                await response.write(body[start:start + 4096])
                sent = min(len(body), start + 4096)
            await response.write_eof()
        except (ConnectionError, RuntimeError):
            pass
        self.log("ice_chunked", sent=sent, length=len(body))
        return response

    async def connect(self, request):
        self.log_request(request)
        host_id = request.match_info["host"]
        device = request.headers.get("X-Tessary-Device", "").lower()
        if (not self.authorized(request, host_id) or request.headers.get("X-Tessary-Host", "").lower() != host_id
                or not device):
            return web.Response(status=401)
        ws = web.WebSocketResponse(autoping=False, max_msg_size=4 * 1024 * 1024)
        await ws.prepare(request)
        role = "host" if device == host_id else "phone"
        entry = (host_id, role, ws)
        self.sockets.append(entry)
        self.log("ws_open", host=host_id, role=role, device=device)
        close_code, close_reason = None, None
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.PING:
                    self.log("ping", host=host_id, role=role)
                    if not self.config["never_pong"]:
                        await ws.pong(msg.data)
                elif msg.type in (WSMsgType.BINARY, WSMsgType.TEXT):
                    data = msg.data if msg.type == WSMsgType.BINARY else msg.data.encode()
                    self.log("ws_message", host=host_id, role=role, binary=msg.type == WSMsgType.BINARY,
                             length=len(data), kind=_envelope_kind(data))
                    for other_host, other_role, other in list(self.sockets):
                        if other_host == host_id and other_role != role and not other.closed:
                            try:
                                await other.send_bytes(data)
                            except ConnectionError:
                                pass
                elif msg.type == WSMsgType.CLOSE:
                    close_code, close_reason = msg.data, msg.extra or ""
                    await ws.close()
                    break
                else:  # CLOSING, CLOSED, ERROR: the connection is gone without a close frame
                    break
        finally:
            if entry in self.sockets:
                self.sockets.remove(entry)
            self.log("ws_close", host=host_id, role=role, code=close_code if close_code is not None else ws.close_code,
                     reason=close_reason)
        return ws

    async def command(self, line):
        cmd = json.loads(line)
        if "set" in cmd:
            self.config.update(cmd["set"])
        if "credential" in cmd:
            host_id, token_hex = cmd["credential"].split(":", 1)
            self.bearers[host_id.lower()] = bearer_value(bytes.fromhex(token_hex), host_id)
        if "drop" in cmd:
            for _, role, ws in list(self.sockets):
                if cmd["drop"] in ("all", role, role + "s"):
                    transport = ws._req.transport if ws._req is not None else None
                    if transport is not None:
                        transport.abort()
        if "send" in cmd:
            for _, role, ws in list(self.sockets):
                if cmd["send"] in (role, role + "s") and not ws.closed:
                    try:
                        if "text" in cmd:
                            await ws.send_str(cmd["text"])
                        else:
                            await ws.send_bytes(b"\x00" * int(cmd["size"]))
                    except ConnectionError:
                        pass


def _envelope_kind(data):
    try:
        return json.loads(data).get("kind")
    except Exception:
        return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--credential", action="append", default=[])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bind", action="append", default=[])
    parser.add_argument("--untrusted", action="store_true")
    args = parser.parse_args()
    ensure_certificates(args.state_dir)
    relay = Relay(args)

    prefix = "untrusted-" if args.untrusted else ""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(args.state_dir, prefix + "server.pem"),
                            os.path.join(args.state_dir, prefix + "server.key"))
    context.sni_callback = lambda sock, name, ctx: relay.log("tls", server_name=name)

    app = web.Application()
    app.router.add_post("/v1/hosts/{host}/devices/register", relay.register)
    app.router.add_get("/v1/hosts/{host}/ice-servers", relay.ice_servers)
    app.router.add_get("/v1/hosts/{host}/connect", relay.connect)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    binds = args.bind or ["127.0.0.1", "::1"]
    port = args.port
    for i, address in enumerate(binds):
        site = web.TCPSite(runner, address, port, ssl_context=context, reuse_address=True)
        try:
            await site.start()
        except OSError:
            if i == 0:
                raise
            continue  # ::1 may be missing in a namespace
        if port == 0:
            port = site._server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    count = 0
    while True:
        line = await reader.readline()
        if not line:
            break  # the test is gone
        count += 1
        try:
            await relay.command(line.decode())
            print("OK %d" % count, flush=True)
        except Exception as error:  # a test's bad command must not kill the relay
            print("ERROR %d %s" % (count, error), flush=True)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
