"""WireGuard peers of the stand-in service.

With --wg-iface, a registration adds the peer to the server's WireGuard
interface (`wg set IFACE peer KEY allowed-ips ADDR/32`), so a tunnel to it
really works; a deletion removes it again.
"""
import base64
import json
import os
import subprocess
import threading
import uuid

CATEGORIES = ("malware", "phishing", "scam", "crypto", "trackers", "ads", "adult")
SHIELD_KEYS = ("block_malicious", "block_ads", "block_adult", "block_trackers")


def valid_public_key(key):
    if not isinstance(key, str) or len(key) != 44:
        return False
    try:
        return len(base64.b64decode(key, validate=True)) == 32
    except ValueError:
        return False


class Peers:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.peers = {}  # peer id -> record (with "owner")
        self.next_host = 10

    def _wg(self, *words):
        if not self.args.wg_iface:
            return True
        done = subprocess.run(["wg", "set", self.args.wg_iface, *words], capture_output=True, text=True)
        return done.returncode == 0

    def _public(self, peer):
        return {k: v for k, v in peer.items() if k != "owner"}

    def _shield_steer(self):
        """What shield.json in the state directory says every listed peer blocked."""
        try:
            with open(os.path.join(self.args.state, "shield.json"), encoding="utf-8") as f:
                steer = json.load(f)
        except (OSError, ValueError):
            return {}
        keys = ("dns_blocked_count", "shield_blocks", "shield_notices")
        return {k: steer[k] for k in keys if isinstance(steer, dict) and k in steer}

    def list(self, owner):
        steer = self._shield_steer()
        with self.lock:
            return [{**self._public(p), **steer} for p in self.peers.values() if p["owner"] == owner]

    def get(self, owner, peer_id):
        with self.lock:
            peer = self.peers.get(peer_id)
            return self._public(peer) if peer and peer["owner"] == owner else None

    def register(self, owner, data):
        key = data.get("public_key")
        if not valid_public_key(key):
            return 400, {"error": "invalid public key"}
        shield = data.get("shield") if isinstance(data.get("shield"), dict) else {}
        with self.lock:
            if self.next_host > 250:
                return 503, {"error": "no addresses left"}
            address = f"{self.args.peer_prefix}.{self.next_host}"
            self.next_host += 1
            peer_id = uuid.uuid4().hex
            if not self._wg("peer", key, "allowed-ips", f"{address}/32"):
                return 500, {"error": "could not add the peer"}
            record = {
                "id": peer_id, "owner": owner, "public_key": key, "assigned_ip": f"{address}/32",
                "device_id": data.get("device_id", ""), "device_platform": data.get("device_platform", ""),
                "device_model": data.get("device_model", ""), "device_os_version": data.get("device_os_version", ""),
                "client_version": data.get("client_version", ""),
                "shield": {k: bool(shield.get(k, False)) for k in SHIELD_KEYS},
                "server_endpoint": self.args.wg_endpoint, "stealth_endpoint": self.args.stealth_endpoint,
                "dns_blocked_count": 0,
                "shield_blocks": {p: {c: 0 for c in CATEGORIES} for p in ("today", "week")},
                "shield_notices": [],
            }
            self.peers[peer_id] = record
        reply = {
            "peer_id": peer_id, "assigned_ip": f"{address}/32", "dns_server": self.args.dns_server,
            "server_public_key": self.args.wg_public_key, "server_endpoint": self.args.wg_endpoint,
            "client_allowed_ips": ["0.0.0.0/0", "::/0"],
            "stealth_available": bool(self.args.stealth_endpoint),
        }
        if self.args.stealth_endpoint:
            reply["stealth_endpoint"] = self.args.stealth_endpoint
            reply["stealth_path_prefix"] = self.args.stealth_prefix
        return 201, reply

    def patch(self, owner, peer_id, data):
        shield = data.get("shield")
        if not isinstance(shield, dict) or any(not isinstance(shield.get(k), bool) for k in SHIELD_KEYS):
            return 400, {"error": "shield needs the four filter flags"}
        with self.lock:
            peer = self.peers.get(peer_id)
            if peer is None or peer["owner"] != owner:
                return 404, {"error": "peer not found"}
            peer["shield"] = {k: shield[k] for k in SHIELD_KEYS}
            return 200, self._public(peer)

    def delete(self, owner, peer_id):
        with self.lock:
            peer = self.peers.get(peer_id)
            if peer is None or peer["owner"] != owner:
                return 404, {"error": "peer not found"}
            del self.peers[peer_id]
        self._wg("peer", peer["public_key"], "remove")
        return 204, ""

    def forget_all(self):
        with self.lock:
            self.peers.clear()

    def drop_owner(self, owner):
        with self.lock:
            gone = [p for p in self.peers.values() if p["owner"] == owner]
            for p in gone:
                del self.peers[p["id"]]
        for p in gone:
            self._wg("peer", p["public_key"], "remove")
