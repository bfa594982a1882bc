"""Accounts, sessions and security checks of the stand-in service.

Access tokens are HS256 JWTs with a real `exp`; refresh tokens are opaque
and rotate on every use (a rotated token used again ends its family, as
real services do). Sign-out everywhere raises the account's session
version, which every access token carries. E-mail accounts must be
verified through the link the service "mails" (a line in mail.jsonl).
"""
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import threading
import time

EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
FAILURE_WINDOW_S = 600
CAPTCHA_AFTER_FAILURES = 3
LOCK_AFTER_FAILURES = 5


class Refused(Exception):
    """A refusal: the HTTP status and the service's error text."""

    def __init__(self, status, error):
        super().__init__(error)
        self.status = status
        self.error = error


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 10_000)


class Accounts:
    def __init__(self, state_dir, site_origin, access_ttl):
        self.state_dir = state_dir
        self.site_origin = site_origin
        self.access_ttl = access_ttl
        self.key = secrets.token_bytes(32)
        self.lock = threading.Lock()
        self.accounts = {}        # account_id -> record
        self.by_email = {}        # email -> account_id
        self.refresh = {}         # refresh token -> (account_id, family)
        self.spent = {}           # rotated refresh token -> family
        self.links = {}           # mailed token -> (kind, account_id)
        self.failures = {}        # email or account id -> [times]
        self.captcha_tokens = set()

    # --- tokens -------------------------------------------------------
    def _access_token(self, account):
        now = int(time.time())
        header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        claims = {"sub": account["id"], "sv": account["sv"], "iat": now, "exp": now + self.access_ttl,
                  "jti": secrets.token_hex(8)}
        body = _b64(json.dumps(claims).encode())
        sig = _b64(hmac.new(self.key, f"{header}.{body}".encode(), hashlib.sha256).digest())
        return f"{header}.{body}.{sig}"

    def _session(self, account, family=None):
        token = secrets.token_urlsafe(32)
        self.refresh[token] = (account["id"], family or secrets.token_hex(8))
        reply = {"access_token": self._access_token(account), "refresh_token": token,
                 "account_id": account["id"]}
        if account.get("email"):
            reply["email"] = account["email"]
        return reply

    def verify_access(self, token):
        """The account of a valid access token, or None."""
        try:
            header, body, sig = token.split(".")
            want = hmac.new(self.key, f"{header}.{body}".encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(want, _unb64(sig)):
                return None
            claims = json.loads(_unb64(body))
        except (ValueError, TypeError):
            return None
        with self.lock:
            account = self.accounts.get(claims.get("sub"))
            if account is None or claims.get("sv") != account["sv"]:
                return None
            if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
                return None
            return account

    def looks_like_ours(self, token):
        return token.count(".") == 2

    # --- security checks ----------------------------------------------
    def issue_captcha_token(self):
        token = "cap-" + secrets.token_urlsafe(24)
        with self.lock:
            self.captcha_tokens.add(token)
        return token

    def _spend_captcha(self, token):
        if not token:
            return False
        if token in self.captcha_tokens:
            self.captcha_tokens.discard(token)
            return True
        return False

    def _captcha_forced(self):
        return os.path.exists(os.path.join(self.state_dir, "captcha_required"))

    def _recent_failures(self, key):
        now = time.time()
        times = [t for t in self.failures.get(key, []) if now - t < FAILURE_WINDOW_S]
        self.failures[key] = times
        return len(times)

    def _check_attempt(self, key, token):
        failures = self._recent_failures(key)
        if failures >= LOCK_AFTER_FAILURES:
            raise Refused(429, "too many sign-in attempts; try again later")
        if failures >= CAPTCHA_AFTER_FAILURES or self._captcha_forced():
            if not token:
                raise Refused(403, "security check required")
            if not self._spend_captcha(token):
                raise Refused(403, "security check failed")
        elif token:
            self._spend_captcha(token)

    def _failed(self, key):
        self.failures.setdefault(key, []).append(time.time())

    # --- mail ---------------------------------------------------------
    def _mail(self, kind, account):
        token = secrets.token_urlsafe(24)
        self.links[token] = (kind, account["id"])
        path = "/verify-email" if kind == "verify" else "/reset-password"
        line = {"to": account["email"], "kind": kind, "link": f"{self.site_origin}{path}?token={token}",
                "time": time.time()}
        with open(os.path.join(self.state_dir, "mail.jsonl"), "a") as f:
            f.write(json.dumps(line) + "\n")

    def follow_link(self, token, new_password=None):
        with self.lock:
            entry = self.links.pop(token, None)
            if entry is None:
                raise Refused(404, "this link is no longer valid")
            kind, account_id = entry
            account = self.accounts.get(account_id)
            if account is None:
                raise Refused(404, "this link is no longer valid")
            if kind == "verify":
                account["verified"] = True
            elif new_password is not None:
                account["salt"] = secrets.token_bytes(16)
                account["hash"] = _hash_password(new_password, account["salt"])
            return kind

    # --- account calls ------------------------------------------------
    def _new_account(self, email=None, password=None):
        while True:
            digits = "".join(secrets.choice("0123456789") for _ in range(16))
            account_id = "-".join(digits[i:i + 4] for i in range(0, 16, 4))
            if account_id not in self.accounts:
                break
        account = {"id": account_id, "email": email, "verified": email is None, "sv": 1}
        if password is not None:
            account["salt"] = secrets.token_bytes(16)
            account["hash"] = _hash_password(password, account["salt"])
        self.accounts[account_id] = account
        if email:
            self.by_email[email] = account_id
        return account

    def register(self, data):
        email = str(data.get("email", "")).strip().lower()
        password = str(data.get("password", ""))
        token = str(data.get("turnstile_token", ""))
        with self.lock:
            if not token:
                raise Refused(400, "complete the check")
            if not self._spend_captcha(token):
                raise Refused(403, "security check failed")
            if not EMAIL.match(email):
                raise Refused(400, "invalid email format")
            if len(password) < 10:
                raise Refused(400, "password must be at least 10 characters")
            if email in self.by_email:
                raise Refused(409, "user already exists")
            account = self._new_account(email, password)
            self._mail("verify", account)
            return 201, {"verification_required": True}

    def register_anonymous(self, data):
        with self.lock:
            token = str(data.get("turnstile_token", ""))
            if not token:
                raise Refused(400, "complete the check")
            if not self._spend_captcha(token):
                raise Refused(403, "security check failed")
            return 201, self._session(self._new_account())

    def signin(self, data):
        email = str(data.get("email", "")).strip().lower()
        password = str(data.get("password", ""))
        with self.lock:
            self._check_attempt(email, str(data.get("turnstile_token", "")))
            account = self.accounts.get(self.by_email.get(email, ""))
            if account is None or not hmac.compare_digest(
                    _hash_password(password, account["salt"]), account["hash"]):
                self._failed(email)
                raise Refused(401, "invalid email or password")
            if not account["verified"]:
                raise Refused(403, "email_not_verified")
            self.failures.pop(email, None)
            return 200, self._session(account)

    def signin_account(self, data):
        account_id = str(data.get("account_id", "")).strip()
        with self.lock:
            self._check_attempt("id:" + account_id, str(data.get("turnstile_token", "")))
            account = self.accounts.get(account_id)
            if account is None or account.get("email"):
                self._failed("id:" + account_id)
                raise Refused(404, "account not found")
            self.failures.pop("id:" + account_id, None)
            return 200, self._session(account)

    def refresh_session(self, data):
        token = str(data.get("refresh_token", ""))
        with self.lock:
            entry = self.refresh.pop(token, None)
            if entry is None:
                family = self.spent.get(token)
                if family is not None:
                    # A rotated token came back: end the whole family.
                    for t, (_, f) in list(self.refresh.items()):
                        if f == family:
                            del self.refresh[t]
                raise Refused(401, "invalid refresh token")
            account_id, family = entry
            self.spent[token] = family
            account = self.accounts.get(account_id)
            if account is None:
                raise Refused(401, "invalid refresh token")
            return 200, self._session(account, family)

    def reset_password(self, data):
        email = str(data.get("email", "")).strip().lower()
        with self.lock:
            account = self.accounts.get(self.by_email.get(email, ""))
            if account is not None:
                self._mail("reset", account)
        return 200, {}

    def resend_verification(self, data):
        email = str(data.get("email", "")).strip().lower()
        with self.lock:
            account = self.accounts.get(self.by_email.get(email, ""))
            if account is not None and not account["verified"]:
                self._mail("verify", account)
        return 200, {}

    def logout_all(self, account):
        with self.lock:
            account["sv"] += 1
            for t, (a, _) in list(self.refresh.items()):
                if a == account["id"]:
                    del self.refresh[t]
        return 200, {}

    def delete(self, account, data):
        with self.lock:
            if account.get("email"):
                password = str(data.get("password", ""))
                if not hmac.compare_digest(_hash_password(password, account["salt"]), account["hash"]):
                    raise Refused(403, "invalid password")
            elif not self._spend_captcha(str(data.get("turnstile_token", ""))):
                raise Refused(403, "security check failed")
            self.accounts.pop(account["id"], None)
            if account.get("email"):
                self.by_email.pop(account["email"], None)
            for t, (a, _) in list(self.refresh.items()):
                if a == account["id"]:
                    del self.refresh[t]
        return 204, ""
