#!/usr/bin/python3
"""A stand-in for the Ferrowyn web service: the REST API over HTTPS and the live gateway over
WSS, on local ports, for the tests and for a local run of the tracker.

Run with Debian's python3 (python3-jwt, python3-websockets, python3-cryptography):

    /usr/bin/python3 tools/fake_service/fake_service.py --folder DIR --settings SETTINGS_FILE

It makes a throw-away CA and a server certificate for 127.0.0.1 and localhost (or the names
given with --cert-name) in DIR, starts
both servers on free ports (or the ones given), and prints one JSON line when ready:

    {"api_url": ..., "latest_version_url": ..., "gateway_url": ..., "ca_file": ...,
     "records": ..., "config": ...}

Every request and every gateway frame is appended to DIR/records.jsonl as one JSON object per
line. The answers follow DIR/config.json, read anew for every request and connection (write it
atomically: a temporary file renamed over it). Its members, all optional:

    "authenticate", "submit-job", "report", "latest-version": how that endpoint answers:
        "silent": true         accept the request and never answer
        "status": 200          HTTP status of the answer
        "body": "text"         the answer's body as it stands (wins over "reply")
        "reply": {...}         a JSON answer; any text "$token" in it becomes a login token
        "claims": {...}        claims of the "$token" (authenticate defaults to a token with
                               steam_id from the form, one company and exp in an hour)
        "token_key", "token_alg", "token_headers": how "$token" is signed (default: the
                               build's login-token key, HS256)
        "gzip": true           compress the answer (Content-Encoding: gzip)
        "headers": {...}       further headers of the answer (for instance a "Location")
        "pad": N               append N blanks to the answer (before compression, made a
                               mebibyte at a time: a small gzip answer that unpacks big)
    "gateway": {"mode": ...}:
        "accept"               complete the handshake and record every frame (default)
        "reset_on_connect"     reset the connection before the WebSocket handshake
        "reset_after_login"    reset the connection after the first frame
        "close_after_login"    close the connection in order after the first frame
        "silent_handshake"     never answer the WebSocket handshake
        "stall"                complete the handshake, then stop reading

Signatures are checked with the build's request-signing key and recorded as "signature_ok".
A request whose body ends before its Content-Length is answered 400 and recorded with "refused"
(and without its body), never as a request received.
Stops cleanly on SIGTERM or SIGINT.
"""

import argparse
import asyncio
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import logging
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

import jwt
import websockets
import websockets.server
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# ---- certificates -------------------------------------------------------------------------


def make_certificates(folder, names):
    """A CA valid for a day and a server certificate it signed for the names (host names or
    IP addresses)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start = now - datetime.timedelta(minutes=5)
    end = now + datetime.timedelta(days=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Ferrowyn fake service CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(
            x509.SubjectAlternativeName([san(name) for name in names]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
            critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    ca_file = os.path.join(folder, "ca.pem")
    cert_file = os.path.join(folder, "server.pem")
    key_file = os.path.join(folder, "server.key")
    with open(ca_file, "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(key_file, 0o600)
    return ca_file, cert_file, key_file


def san(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


TLS_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def server_context(cert_file, key_file, only_version=None):
    """TLS 1.2 and later, or only the one version given ("1.2", "1.3")."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if only_version:
        ctx.minimum_version = ctx.maximum_version = TLS_VERSIONS[only_version]
    ctx.load_cert_chain(cert_file, key_file)
    return ctx


# ---- shared state ---------------------------------------------------------------------------


class Service:
    def __init__(self, folder, signing_key, jwt_key):
        self.folder = folder
        self.signing_key = signing_key
        self.jwt_key = jwt_key
        self.records_path = os.path.join(folder, "records.jsonl")
        self.config_path = os.path.join(folder, "config.json")
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        open(self.records_path, "w").close()

    def config(self):
        try:
            with open(self.config_path, "r", encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        entry["time"] = time.time()
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(self.records_path, "a", encoding="utf-8") as f:
                f.write(line)

    def signature_of(self, text):
        return hmac.new(self.signing_key.encode(), text.encode("utf-8"), hashlib.sha256).hexdigest()

    def mint_token(self, cfg, form):
        claims = cfg.get("claims")
        if claims is None:
            claims = {
                "steam_id": form.get("steamID", "0"),
                "companies": [{"name": "Ferrowyn Test Haulage", "job_tracking": True,
                               "live_tracking": True}],
                "settings": {"discord_rpc": {"id": None}},
                "exp": int(time.time()) + 3600,
            }
        key = cfg.get("token_key", self.jwt_key)
        alg = cfg.get("token_alg", "HS256")
        headers = cfg.get("token_headers")
        if alg == "none":
            key = None
        return jwt.encode(claims, key, algorithm=alg, headers=headers)


def substitute(value, token):
    if isinstance(value, str):
        return token() if value == "$token" else value
    if isinstance(value, list):
        return [substitute(v, token) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, token) for k, v in value.items()}
    return value


# ---- REST API -------------------------------------------------------------------------------


def gzip_padded(payload, pad):
    """gzip of the payload followed by pad blanks, fed to the compressor a mebibyte at a time."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [z.compress(payload)]
    block = b" " * (1 << 20)
    while pad > 0:
        out.append(z.compress(block[:min(pad, len(block))]))
        pad -= len(block)
    out.append(z.flush())
    return b"".join(out)


ENDPOINTS = {
    ("POST", "/tracker/authenticate"): "authenticate",
    ("POST", "/tracker/submit-job"): "submit-job",
    ("POST", "/tracker/report"): "report",
    ("GET", "/tracker/latest-version"): "latest-version",
}

DEFAULT_REPLIES = {
    "authenticate": {"token": "$token"},
    "submit-job": {"status": "ok"},
    "report": {"status": "ok"},
    "latest-version": {"version": "0.6.41", "branch": "beta", "files": []},
}


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "FerrowynFake/1"

        def log_message(self, fmt, *args):
            pass

        def handle_any(self, method):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if len(raw) < length:
                # The client went away mid-body (killed while sending): a real service refuses
                # such a request, so no test may count it as received.
                service.record({"kind": "http", "method": method, "path": url.path,
                                "refused": "body shorter than its Content-Length",
                                "received": len(raw), "content_length": length})
                self.send_error(400, "Body shorter than its Content-Length")
                self.close_connection = True
                return
            body = raw.decode("utf-8", errors="replace")
            name = ENDPOINTS.get((method, url.path))
            entry = {
                "kind": "http",
                "method": method,
                "path": url.path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
                "endpoint": name,
            }
            form = {}
            signature = self.headers.get("Ferrowyn-Signature")
            if method == "POST":
                if self.headers.get("Content-Type") == "application/x-www-form-urlencoded":
                    pairs = urllib.parse.parse_qsl(body, keep_blank_values=True)
                    form = dict(pairs)
                    signed = json.dumps(dict(pairs))
                else:
                    signed = body
                entry["signature_ok"] = signature is not None and hmac.compare_digest(
                    signature, service.signature_of(signed))
            service.record(entry)

            cfg = service.config().get(name, {}) if name else {}
            if cfg.get("silent"):
                service.stopping.wait()
                self.close_connection = True
                return
            status = cfg.get("status", 200 if name else 404)
            if "body" in cfg:
                payload = cfg["body"].encode("utf-8")
                ctype = "text/html; charset=utf-8"
            else:
                reply = cfg.get("reply", DEFAULT_REPLIES.get(name, {"error": "not found"}))
                reply = substitute(reply, lambda: service.mint_token(cfg, form))
                payload = json.dumps(reply).encode("utf-8")
                ctype = "application/json"
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            for header, value in cfg.get("headers", {}).items():
                self.send_header(header, value)
            pad = cfg.get("pad", 0)
            if cfg.get("gzip"):
                payload = gzip_padded(payload, pad)
                self.send_header("Content-Encoding", "gzip")
            else:
                payload += b" " * pad
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

    return Handler


class ApiServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        return self.context.wrap_socket(sock, server_side=True), addr

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or fails the TLS handshake is no fault of ours


# ---- live gateway ---------------------------------------------------------------------------


def reset(transport):
    """Ends the TCP connection with a reset instead of an orderly close."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


def gateway_protocol(service):
    class Protocol(websockets.server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            mode = service.config().get("gateway", {}).get("mode", "accept")
            service.record({"kind": "ws_connect", "path": path, "mode": mode,
                            "headers": [[k, v] for k, v in headers.raw_items()]})
            self.fake_mode = mode
            if mode == "reset_on_connect":
                reset(self.transport)
                await asyncio.sleep(3600)
            if mode == "silent_handshake":
                await asyncio.sleep(3600)
            return None

    return Protocol


def gateway_handler(service):
    async def handler(ws, path):
        mode = getattr(ws, "fake_mode", "accept")
        if mode == "stall":
            # max_queue=1 below: once a frame waits unread, the server stops reading the socket.
            await asyncio.sleep(3600)
            return
        try:
            async for message in ws:
                kind = "text" if isinstance(message, str) else "binary"
                service.record({"kind": "ws_frame", "type": kind,
                                "text": message if kind == "text" else message.hex()})
                if mode == "reset_after_login":
                    reset(ws.transport)
                    return
                if mode == "close_after_login":
                    await ws.close()
                    return
        except websockets.ConnectionClosed:
            pass

    return handler


# ---- main -----------------------------------------------------------------------------------


def read_settings(path):
    values = {}
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[name] = value
    return values


async def run(args):
    settings = read_settings(args.settings) if args.settings else {}
    signing_key = os.environ.get("FERROWYN_SIGNING_KEY", settings.get("SIGNING_KEY", ""))
    jwt_key = os.environ.get("FERROWYN_JWT_KEY", settings.get("JWT_KEY", ""))
    if not signing_key or not jwt_key:
        sys.exit("fake_service: the signing key and the login-token key are needed "
                 "(--settings FILE or FERROWYN_SIGNING_KEY / FERROWYN_JWT_KEY)")

    os.makedirs(args.folder, exist_ok=True)
    service = Service(args.folder, signing_key, jwt_key)
    ca_file, cert_file, key_file = make_certificates(args.folder,
                                                    args.cert_name or ["127.0.0.1", "localhost"])

    api = ApiServer(("127.0.0.1", args.api_port), make_handler(service),
                    server_context(cert_file, key_file, args.tls_version))
    api_thread = threading.Thread(target=api.serve_forever, daemon=True)
    api_thread.start()

    gateway_context = server_context(cert_file, key_file, args.tls_version)
    # The server name of each TLS hello (None when the client sent none).
    gateway_context.sni_callback = lambda ssl_object, name, context: service.record(
        {"kind": "tls_server_name", "name": name})
    gateway = await websockets.serve(
        gateway_handler(service), "127.0.0.1", args.gateway_port,
        ssl=gateway_context,
        create_protocol=gateway_protocol(service),
        max_queue=1, max_size=None, ping_interval=None, close_timeout=1)
    gateway_port = gateway.sockets[0].getsockname()[1]

    api_url = "https://127.0.0.1:%d" % api.server_address[1]
    ready = {
        "api_url": api_url,
        "latest_version_url": api_url + "/tracker/latest-version",
        "gateway_url": "wss://127.0.0.1:%d" % gateway_port,
        "ca_file": ca_file,
        "records": service.records_path,
        "config": service.config_path,
    }
    print(json.dumps(ready), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()

    service.stopping.set()
    gateway.close()
    api.shutdown()
    api.server_close()


def main():
    # A client that hangs up is what several tests do on purpose; no tracebacks for it.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(description="Fake Ferrowyn web service (HTTPS + WSS)")
    parser.add_argument("--folder", required=True, help="folder for certificates and records")
    parser.add_argument("--settings", help="the build's ferrowyn-settings.env (keys)")
    parser.add_argument("--api-port", type=int, default=0)
    parser.add_argument("--gateway-port", type=int, default=0)
    parser.add_argument("--cert-name", action="append",
                        help="a name the server certificate holds (repeatable; default "
                             "127.0.0.1 and localhost)")
    parser.add_argument("--tls-version", choices=sorted(TLS_VERSIONS),
                        help="offer only this TLS version (default: 1.2 and later)")
    args = parser.parse_args()
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
