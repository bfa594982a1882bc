"""The stand-in service over real HTTPS: accounts, sessions, peers, captcha page."""
import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
API = "api.tesmora.example"
SITE = "www.tesmora.example"
KEY = base64.b64encode(bytes(range(32))).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp()
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state)
        cert, key = os.path.join(self.dir, "c.pem"), os.path.join(self.dir, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=" + API,
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "service.py"), "--listen",
                                      f"127.0.0.1:{self.port}", "--cert", cert, "--key", key, "--state", self.state,
                                      *extra])
        # generous: CI starts it beside the window tests on a busy machine
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(self.state, "ready")):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the stand-in service did not start")
            time.sleep(0.02)
        self.ctx = ssl.create_default_context(cafile=cert)
        self.ctx.check_hostname = False

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir)

    def call(self, method, path, body=None, token=None, host=API):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        headers = {"Host": host, "Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        res = conn.getresponse()
        raw = res.read().decode()
        conn.close()
        try:
            return res.status, json.loads(raw) if raw else None
        except ValueError:
            return res.status, raw

    def captcha(self):
        return self.call("POST", "/turnstile-mobile/token", host=SITE)[1]["token"]

    def mail(self):
        with open(os.path.join(self.state, "mail.jsonl")) as f:
            return [json.loads(l) for l in f]

    def follow(self, link):
        return self.call("GET", link.split(SITE, 1)[1], host=SITE)

    def email_account(self, email="me@b.example", password="Password123"):
        self.call("POST", "/api/v1/auth/register", {"email": email, "password": password,
                                                    "turnstile_token": self.captcha()})
        self.follow([m for m in self.mail() if m["to"] == email][-1]["link"])
        return self.call("POST", "/api/v1/auth/signin", {"email": email, "password": password})[1]


class Accounts(unittest.TestCase):
    def setUp(self):
        self.s = Service("--strict-auth", "--access-ttl", "120")

    def tearDown(self):
        self.s.close()

    def test_sign_up_needs_a_security_check_and_verification(self):
        s = self.s
        self.assertEqual(s.call("POST", "/api/v1/auth/register", {"email": "a@b.example", "password": "Password123"}),
                         (400, {"error": "complete the check"}))
        self.assertEqual(s.call("POST", "/api/v1/auth/register", {"email": "a@b.example", "password": "Password123",
                                                                  "turnstile_token": "made-up"})[0], 403)
        token = s.captcha()
        self.assertEqual(s.call("POST", "/api/v1/auth/register", {"email": "A@B.example", "password": "Password123",
                                                                  "turnstile_token": token}),
                         (201, {"verification_required": True}))
        # a captcha token is good once
        self.assertEqual(s.call("POST", "/api/v1/auth/register-anonymous", {"turnstile_token": token})[0], 403)
        self.assertEqual(s.call("POST", "/api/v1/auth/register", {"email": "a@b.example", "password": "Password123",
                                                                  "turnstile_token": s.captcha()}),
                         (409, {"error": "user already exists"}))
        self.assertEqual(s.call("POST", "/api/v1/auth/signin", {"email": "a@b.example", "password": "Password123"}),
                         (403, {"error": "email_not_verified"}))
        status, _ = s.follow(s.mail()[-1]["link"])
        self.assertEqual(status, 200)
        status, reply = s.call("POST", "/api/v1/auth/signin", {"email": "a@b.example", "password": "Password123"})
        self.assertEqual(status, 200)
        self.assertEqual(reply["email"], "a@b.example")
        claims = json.loads(base64.urlsafe_b64decode(reply["access_token"].split(".")[1] + "=="))
        self.assertEqual(claims["exp"] - claims["iat"], 120)
        with open(os.path.join(s.state, "requests.jsonl")) as f:
            self.assertNotIn("Password123", f.read())

    def test_refresh_tokens_rotate_and_a_reused_one_ends_the_family(self):
        s = self.s
        first = s.email_account()
        status, second = s.call("POST", "/api/v1/auth/refresh", {"refresh_token": first["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertEqual(s.call("POST", "/api/v1/auth/refresh", {"refresh_token": first["refresh_token"]})[0], 401)
        self.assertEqual(s.call("POST", "/api/v1/auth/refresh", {"refresh_token": second["refresh_token"]})[0], 401)

    def test_failed_sign_ins_ask_for_a_check_then_lock(self):
        s = self.s
        s.email_account()
        wrong = {"email": "me@b.example", "password": "Wrong12345"}
        for _ in range(3):
            self.assertEqual(s.call("POST", "/api/v1/auth/signin", wrong)[0], 401)
        self.assertEqual(s.call("POST", "/api/v1/auth/signin", wrong), (403, {"error": "security check required"}))
        for _ in range(2):
            self.assertEqual(s.call("POST", "/api/v1/auth/signin", dict(wrong, turnstile_token=s.captcha()))[0], 401)
        self.assertEqual(s.call("POST", "/api/v1/auth/signin", wrong)[0], 429)

    def test_anonymous_account_sign_in_logout_all_and_delete(self):
        s = self.s
        status, anon = s.call("POST", "/api/v1/auth/register-anonymous", {"turnstile_token": s.captcha()})
        self.assertEqual(status, 201)
        self.assertRegex(anon["account_id"], r"^\d{4}-\d{4}-\d{4}-\d{4}$")
        status, again = s.call("POST", "/api/v1/auth/signin-account", {"account_id": anon["account_id"]})
        self.assertEqual(status, 200)
        self.assertEqual(s.call("POST", "/api/v1/auth/signin-account", {"account_id": "0000"})[0], 404)
        self.assertEqual(s.call("POST", "/api/v1/auth/logout-all", {}, token=again["access_token"])[0], 200)
        self.assertEqual(s.call("GET", "/api/v1/wg/peers", token=anon["access_token"])[0], 401)
        self.assertEqual(s.call("POST", "/api/v1/auth/refresh", {"refresh_token": anon["refresh_token"]})[0], 401)
        fresh = s.call("POST", "/api/v1/auth/signin-account", {"account_id": anon["account_id"]})[1]
        self.assertEqual(s.call("DELETE", "/api/v1/auth/account", {}, token=fresh["access_token"])[0], 403)
        self.assertEqual(s.call("DELETE", "/api/v1/auth/account", {"turnstile_token": s.captcha()},
                                token=fresh["access_token"])[0], 204)
        self.assertEqual(s.call("POST", "/api/v1/auth/signin-account", {"account_id": anon["account_id"]})[0], 404)

    def test_peers_belong_to_their_account(self):
        s = self.s
        a = s.email_account("a@b.example")["access_token"]
        b = s.email_account("b@b.example")["access_token"]
        self.assertEqual(s.call("GET", "/api/v1/wg/peers")[0], 401)
        status, reg = s.call("POST", "/api/v1/wg/peers", {"public_key": KEY, "device_id": "d",
                                                          "shield": {"block_malicious": True}}, token=a)
        self.assertEqual(status, 201)
        self.assertRegex(reg["peer_id"], r"^[A-Za-z0-9_-]+$")
        self.assertEqual(reg["dns_server"], "10.0.0.1")
        path = "/api/v1/wg/peers/" + reg["peer_id"]
        self.assertEqual(s.call("GET", path, token=b)[0], 404)
        self.assertEqual(s.call("GET", "/api/v1/wg/peers", token=b)[1], {"peers": []})
        flags = {"block_malicious": False, "block_ads": True, "block_adult": False, "block_trackers": True}
        self.assertEqual(s.call("PATCH", path, {"shield": flags}, token=a)[1]["shield"], flags)
        peers = s.call("GET", "/api/v1/wg/peers", token=a)[1]["peers"]
        self.assertEqual([(p["id"], p["dns_blocked_count"]) for p in peers], [(reg["peer_id"], 0)])
        # shield.json steers the figures every listed peer reports.
        notice = {"id": "n1", "domain": "bad.example", "category": "phishing", "at": 1}
        with open(os.path.join(s.state, "shield.json"), "w") as f:
            json.dump({"dns_blocked_count": 9, "shield_notices": [notice], "id": "not-steered"}, f)
        peers = s.call("GET", "/api/v1/wg/peers", token=a)[1]["peers"]
        self.assertEqual([(p["id"], p["dns_blocked_count"], p["shield_notices"]) for p in peers], [(reg["peer_id"], 9, [notice])])
        self.assertEqual(s.call("DELETE", path, token=a)[0], 204)
        self.assertEqual(s.call("GET", path, token=a)[0], 404)
        self.assertEqual(s.call("POST", "/api/v1/wg/peers", {"public_key": "short"}, token=a)[0], 400)


class SiteAndScripting(unittest.TestCase):
    def setUp(self):
        self.s = Service()

    def tearDown(self):
        self.s.close()

    def test_captcha_page_posts_to_the_return_origin_only(self):
        s = self.s
        status, page = s.call("GET", "/turnstile-mobile?return_origin=app%3A%2F%2Flocalhost", host=SITE)
        self.assertEqual(status, 200)
        self.assertIn('"returnOrigin": "app://localhost"', page)
        self.assertIn("tesmora-turnstile", page)
        self.assertEqual(s.call("GET", "/turnstile-mobile?return_origin=%3C%2Fscript%3E", host=SITE)[0], 400)
        with open(os.path.join(s.state, "captcha.json"), "w") as f:
            json.dump({"mode": "slow", "delay_ms": 1500}, f)
        self.assertEqual(s.call("GET", "/turnstile-mobile/mode", host=SITE)[1], {"mode": "slow", "delayMs": 1500})

    def test_plain_requests_use_the_shared_account_and_scripted_routes_win(self):
        s = self.s
        self.assertEqual(s.call("GET", "/api/v1/wg/peers"), (200, {"peers": []}))
        with open(os.path.join(s.state, "routes.jsonl"), "w") as f:
            f.write(json.dumps({"method": "GET", "path": "/api/v1/wg/peers/abc", "status": 503,
                                "body": {"error": "busy"}, "times": 1}) + "\n")
        self.assertEqual(s.call("GET", "/api/v1/wg/peers/abc"), (503, {"error": "busy"}))
        self.assertEqual(s.call("GET", "/api/v1/wg/peers/abc")[0], 404)
        self.assertEqual(s.call("GET", "/api/v1/wg/peers", token="a.b.c")[0], 401)


@unittest.skipUnless(os.environ.get("TESMORA_IN_NETNS") == "1", "runs inside a private network namespace (run-wg.sh)")
class WireGuardPeers(unittest.TestCase):
    """Registration puts the peer on the server's WireGuard interface; deletion takes it off."""

    def setUp(self):
        self.iface = "tsmt%d" % (os.getpid() % 100000)
        self.wg = subprocess.Popen(["wireguard-go", "-f", self.iface], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        sock = "/run/wireguard/%s.sock" % self.iface
        deadline = time.monotonic() + 20
        while not os.path.exists(sock):
            if self.wg.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("wireguard-go did not start")
            time.sleep(0.02)
        key = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
        self.server_public = subprocess.run(["wg", "pubkey"], input=key, capture_output=True, text=True,
                                            check=True).stdout.strip()
        subprocess.run(["wg", "set", self.iface, "private-key", "/dev/stdin"], input=key, text=True, check=True)
        self.s = Service("--strict-auth", "--wg-iface", self.iface, "--wg-public-key", self.server_public,
                         "--wg-endpoint", "198.18.0.10:51820")

    def tearDown(self):
        self.s.close()
        self.wg.terminate()
        self.wg.wait()

    def allowed(self):
        out = subprocess.run(["wg", "show", self.iface, "allowed-ips"], capture_output=True, text=True, check=True)
        return out.stdout.split()

    def test_registration_and_deletion_change_the_interface(self):
        token = self.s.email_account()["access_token"]
        status, reg = self.s.call("POST", "/api/v1/wg/peers", {"public_key": KEY}, token=token)
        self.assertEqual(status, 201)
        self.assertEqual((reg["server_public_key"], reg["server_endpoint"]), (self.server_public, "198.18.0.10:51820"))
        self.assertEqual(self.allowed(), [KEY, reg["assigned_ip"]])
        self.assertEqual(self.s.call("DELETE", "/api/v1/wg/peers/" + reg["peer_id"], token=token)[0], 204)
        self.assertEqual(self.allowed(), [])
        # The tests' "peer removed at the service": forgotten before the next
        # request is served, still on the interface.
        reg = self.s.call("POST", "/api/v1/wg/peers", {"public_key": KEY}, token=token)[1]
        open(os.path.join(self.s.state, "drop_peers"), "w").close()
        self.assertEqual(self.s.call("GET", "/api/v1/wg/peers/" + reg["peer_id"], token=token)[0], 404)
        self.assertEqual(self.allowed(), [KEY, reg["assigned_ip"]])
        self.assertFalse(os.path.exists(os.path.join(self.s.state, "drop_peers")))


if __name__ == "__main__":
    unittest.main()
