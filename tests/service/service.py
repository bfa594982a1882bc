#!/usr/bin/env python3
"""Stand-in for the VPN service, for tests and the demo (standard library only).

    service.py --listen ADDR:PORT --cert CERT --key KEY --state DIR
               [--echo-host HOST]... [--site-host HOST] [--strict-auth]
               [--access-ttl SECONDS] [--wg-iface IFACE --wg-public-key KEY
               --wg-endpoint HOST:PORT --dns-server ADDR --peer-prefix A.B.C]
               [--stealth-endpoint HOST:PORT --stealth-prefix PREFIX]

Serves HTTPS. Requests to an IP-echo host answer the caller's address.
Requests to the web site host (--site-host) serve the captcha page at
/turnstile-mobile and the links the service mails. Everything else is the
API: the account calls under /api/v1/auth/ (accounts.py) and the peers
under /api/v1/wg/peers (peers.py).

Peers belong to the account of the access token. Without --strict-auth a
request without a token of ours (the root-script tests' plain requests)
uses one shared account; an expired or revoked token of ours is always 401.

Tests steer it through files in DIR:
  routes.jsonl    one JSON object a line: {"method", "path", "status",
                  "body", "delay_ms", "headers", "times"}; "path" may end
                  in "*" to match a prefix; the last matching line wins;
                  "body" is sent as JSON unless it is a string; "times"
                  limits how often the line applies.
  captcha.json    how the captcha page behaves (captcha_page.py).
  captcha_required  when present, every sign-in needs a security check.
  shield.json     Shield figures every listed peer reports: any of
                  "dns_blocked_count", "shield_blocks", "shield_notices".
  drop_peers      when present, the service forgets every peer before it
                  serves the next request (it answers 404 for them), and
                  the file goes. The WireGuard interface keeps them, as a
                  server does until it is reconciled with the service: a
                  client's poll through its tunnel still gets the 404.
  requests.jsonl  written: one line per request (method, path, host,
                  authorization present and its value, body text with
                  passwords and refresh tokens blanked).
  mail.jsonl      written: one line per e-mail sent (to, kind, link).
"""
import argparse
import json
import os
import re
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from accounts import Accounts, Refused
from captcha_page import captcha_mode, captcha_page, link_page
from peers import Peers

LOCK = threading.Lock()
USED = {}
SHARED_OWNER = "shared"
ORIGIN = re.compile(r"^[a-z][a-z0-9+.-]*://[^/?#\s]+$")
SECRET_KEYS = ("password", "refresh_token")
PEER_PATH = re.compile(r"^/api/v1/wg/peers/([A-Za-z0-9_-]{1,128})$")


def _loggable(body):
    try:
        data = json.loads(body)
    except ValueError:
        return body
    if isinstance(data, dict):
        for k in SECRET_KEYS:
            if k in data:
                data[k] = "***"
        return json.dumps(data)
    return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tesmora-standin"
    # The headers and the body leave in two writes. With Nagle's algorithm
    # the body would wait for the client's delayed acknowledgement of the
    # headers (40 ms on Linux) on every reused connection, which no real
    # server makes its clients wait.
    disable_nagle_algorithm = True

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
                 "authorization": "Authorization" in self.headers, "body": _loggable(body),
                 "authorization_value": self.headers.get("Authorization", ""),
                 "client": self.client_address[0], "time": time.time()}
        with LOCK, open(os.path.join(self.server.state, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _handle(self):
        body = self._body()
        self._log(body)
        try:
            os.unlink(os.path.join(self.server.state, "drop_peers"))
            self.server.peers.forget_all()
        except FileNotFoundError:
            pass
        host = self.headers.get("Host", "").split(":")[0]
        r = self._scripted()
        if r is not None:
            time.sleep(r.get("delay_ms", 0) / 1000.0)
            return self._send(r.get("status", 200), r.get("body", ""), r.get("headers"))
        if host in self.server.echo_hosts:
            return self._send(200, self.client_address[0] + "\n")
        if host == self.server.site_host:
            return self._site()
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self._send(400, {"error": "invalid json"})
        if not isinstance(data, dict):
            return self._send(400, {"error": "invalid json"})
        try:
            return self._send(*self._api(data))
        except Refused as r:
            return self._send(r.status, {"error": r.error})

    # --- the web site ---------------------------------------------------
    def _site(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        page = {"Content-Type": "text/html; charset=utf-8"}
        if url.path == "/turnstile-mobile" and self.command == "GET":
            origin = (query.get("return_origin") or [""])[0]
            if not ORIGIN.match(origin):
                return self._send(400, link_page("Security check", "return_origin is not an origin."), page)
            return self._send(200, captcha_page(self.server.state, origin), page)
        if url.path == "/turnstile-mobile/token" and self.command == "POST":
            return self._send(200, {"token": self.server.accounts.issue_captcha_token()})
        if url.path == "/turnstile-mobile/mode" and self.command == "GET":
            return self._send(200, captcha_mode(self.server.state))
        if url.path in ("/verify-email", "/reset-password") and self.command == "GET":
            token = (query.get("token") or [""])[0]
            new_password = (query.get("new_password") or [None])[0]
            try:
                kind = self.server.accounts.follow_link(token, new_password)
            except Refused as r:
                return self._send(r.status, link_page("Link expired", r.error), page)
            text = "Your email address is verified." if kind == "verify" else "Your password was changed."
            return self._send(200, link_page("Done", text), page)
        return self._send(404, link_page("Not found", "No such page."), page)

    # --- the API ----------------------------------------------------------
    def _owner(self):
        """The account the request acts for; Refused when it may not act."""
        auth = self.headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else ""
        accounts = self.server.accounts
        if token and accounts.looks_like_ours(token):
            account = accounts.verify_access(token)
            if account is None:
                raise Refused(401, "invalid or expired token")
            return account
        if self.server.strict_auth:
            raise Refused(401, "missing token")
        return {"id": SHARED_OWNER}

    def _api(self, data):
        path = self.path.split("?", 1)[0].rstrip("/")
        accounts = self.server.accounts
        peers = self.server.peers
        m = self.command
        auth_calls = {
            "/api/v1/auth/register": accounts.register,
            "/api/v1/auth/register-anonymous": accounts.register_anonymous,
            "/api/v1/auth/signin": accounts.signin,
            "/api/v1/auth/signin-account": accounts.signin_account,
            "/api/v1/auth/refresh": accounts.refresh_session,
            "/api/v1/auth/reset-password": accounts.reset_password,
            "/api/v1/auth/resend-verification": accounts.resend_verification,
        }
        if path in auth_calls:
            if m != "POST":
                return 405, {"error": "method not allowed"}
            return auth_calls[path](data)
        if path == "/api/v1/auth/logout-all" and m == "POST":
            account = self._owner()
            if account["id"] == SHARED_OWNER:
                raise Refused(401, "missing token")
            return accounts.logout_all(account)
        if path == "/api/v1/auth/account" and m == "DELETE":
            account = self._owner()
            if account["id"] == SHARED_OWNER:
                raise Refused(401, "missing token")
            status, body = accounts.delete(account, data)
            peers.drop_owner(account["id"])
            return status, body
        if path == "/api/v1/wg/peers":
            owner = self._owner()["id"]
            if m == "GET":
                return 200, {"peers": peers.list(owner)}
            if m == "POST":
                return peers.register(owner, data)
            return 405, {"error": "method not allowed"}
        match = PEER_PATH.match(path)
        if match:
            owner = self._owner()["id"]
            peer_id = match.group(1)
            if m == "GET":
                peer = peers.get(owner, peer_id)
                return (200, peer) if peer else (404, {"error": "peer not found"})
            if m == "PATCH":
                return peers.patch(owner, peer_id, data)
            if m == "DELETE":
                return peers.delete(owner, peer_id)
            return 405, {"error": "method not allowed"}
        return 404, {"error": "not found"}

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = do_HEAD = _handle


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--echo-host", action="append", default=[])
    p.add_argument("--site-host", default="www.tesmora.example")
    p.add_argument("--site-origin", default="", help="origin in mailed links (default https://SITE-HOST)")
    p.add_argument("--strict-auth", action="store_true")
    p.add_argument("--access-ttl", type=int, default=900)
    p.add_argument("--wg-iface", default="")
    p.add_argument("--wg-public-key", default="")
    p.add_argument("--wg-endpoint", default="")
    p.add_argument("--dns-server", default="10.0.0.1")
    p.add_argument("--peer-prefix", default="10.0.0")
    p.add_argument("--stealth-endpoint", default="")
    p.add_argument("--stealth-prefix", default="")
    a = p.parse_args()
    host, port = a.listen.rsplit(":", 1)
    server = ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.state = a.state
    server.echo_hosts = set(a.echo_host)
    server.site_host = a.site_host
    server.strict_auth = a.strict_auth
    server.accounts = Accounts(a.state, a.site_origin or f"https://{a.site_host}", a.access_ttl)
    server.peers = Peers(a)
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
