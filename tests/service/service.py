#!/usr/bin/env python3
"""Stand-in for the VPN service, for tests only (standard library only).

    service.py --listen ADDR:PORT --cert CERT --key KEY --state DIR
               [--echo-host HOST]...

Serves HTTPS. Requests to an IP-echo host answer the caller's address.
The API keeps peers in memory (GET/POST /api/v1/wg/peers, GET/PATCH/DELETE
/api/v1/wg/peers/ID) and answers the auth calls with fixed tokens.

Tests steer it through files in DIR:
  routes.jsonl    one JSON object a line: {"method", "path", "status",
                  "body", "delay_ms", "headers", "times"}; "path" may end
                  in "*" to match a prefix; the last matching line wins;
                  "body" is sent as JSON unless it is a string; "times"
                  limits how often the line applies.
  requests.jsonl  written: one line per request (method, path, host,
                  authorization present and its value, body text).
"""
import argparse
import json
import os
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
PEERS = {}
USED = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tesmora-standin"

    def log_message(self, fmt, *args):  # the request log is ours
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def _send(self, status, body, headers=None):
        if isinstance(body, (dict, list)):
            data, kind = json.dumps(body).encode(), "application/json"
        else:
            data = (body or "").encode()
            kind = "application/json" if data[:1] in (b"{", b"[") else "text/plain"
        headers = dict(headers or {})
        headers.setdefault("Content-Type", kind)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _scripted(self):
        path = os.path.join(self.server.state, "routes.jsonl")
        try:
            with open(path) as f:
                lines = [l for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return None
        for i in range(len(lines) - 1, -1, -1):
            r = json.loads(lines[i])
            if r.get("method", self.command) != self.command:
                continue
            want, got = r.get("path", ""), self.path.split("?", 1)[0]
            if not (got == want or (want.endswith("*") and got.startswith(want[:-1]))):
                continue
            with LOCK:
                if "times" in r and USED.get(i, 0) >= r["times"]:
                    continue
                USED[i] = USED.get(i, 0) + 1
            return r
        return None

    def _log(self, body):
        entry = {"method": self.command, "path": self.path, "host": self.headers.get("Host", ""),
                 "authorization": "Authorization" in self.headers, "body": body,
                 "authorization_value": self.headers.get("Authorization", ""),
                 "client": self.client_address[0], "time": time.time()}
        with LOCK, open(os.path.join(self.server.state, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _handle(self):
        body = self._body()
        self._log(body)
        host = self.headers.get("Host", "").split(":")[0]
        r = self._scripted()
        if r is not None:
            time.sleep(r.get("delay_ms", 0) / 1000.0)
            return self._send(r.get("status", 200), r.get("body", ""), r.get("headers"))
        if host in self.server.echo_hosts:
            return self._send(200, self.client_address[0] + "\n")
        return self._api(body)

    def _api(self, body):
        path = self.path.split("?", 1)[0].rstrip("/")
        base = "/api/v1/wg/peers"
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self._send(400, {"error": "invalid json"})
        if path.startswith("/api/v1/auth/"):
            if self.command != "POST":
                return self._send(405, {"error": "method not allowed"})
            return self._send(200, {"access_token": "test-access", "refresh_token": "test-refresh"})
        if path == base:
            if self.command == "GET":
                with LOCK:
                    return self._send(200, {"peers": list(PEERS.values())})
            if self.command == "POST":
                peer = dict(data, id=str(uuid.uuid4()))
                with LOCK:
                    PEERS[peer["id"]] = peer
                return self._send(201, peer)
        elif path.startswith(base + "/"):
            pid = path[len(base) + 1:]
            with LOCK:
                peer = PEERS.get(pid)
                if peer is None:
                    return self._send(404, {"error": "peer not found"})
                if self.command == "GET":
                    return self._send(200, peer)
                if self.command == "PATCH":
                    peer.update(data)
                    return self._send(200, peer)
                if self.command == "DELETE":
                    del PEERS[pid]
                    return self._send(204, "")
        return self._send(404, {"error": "not found"})

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = do_HEAD = _handle


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--echo-host", action="append", default=[])
    a = p.parse_args()
    host, port = a.listen.rsplit(":", 1)
    server = ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.state = a.state
    server.echo_hosts = set(a.echo_host)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    # The handshake happens in the request's thread, so a silent client
    # cannot hold up the others.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(os.path.join(a.state, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    server.serve_forever()


if __name__ == "__main__":
    main()
