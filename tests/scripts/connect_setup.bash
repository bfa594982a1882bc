# The real bring-up as a connect runs it, for the suites that need a
# tunnel up: the rendered bring-up in its reconnect wrapper under the
# stand-in pkexec, with a real wireguard-go peer. Needs the harness.
# shellcheck shell=bash

WG_NAME=wg.tesmora.test

# The server by name (the engine must get its address), the IP-echo host
# for the resolver stand-in (which resolves nothing), and the user's files.
connect_setup() {
  in_client bash -c 'printf "%s %s\n%s %s\n" "$1" "$2" "$3" "$4" >>/etc/hosts' _ \
    "$SERVER_IP" "$WG_NAME" "$SERVICE_IP" "$IP_ECHO_HOST"
  user_files
}

hex_key() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }

# uapi.txt and wg.conf as the connect writes them. [SERVER_PUBLIC]
user_files() {
  local pub="${1:-$SERVER_PUBLIC}"
  printf 'set=1\nprivate_key=%s\nreplace_peers=true\npublic_key=%s\nendpoint=%s:%s\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n' \
    "$(hex_key "$CLIENT_PRIVATE")" "$(hex_key "$pub")" "$WG_NAME" "$WG_PORT" >"$H/uapi.txt"
  printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0, ::/0\n' \
    "$CLIENT_PRIVATE" "$pub" "$WG_NAME" "$WG_PORT" >"$H/wg.conf"
  as_user bash -c 'umask 077; rm -f ~/uapi.txt ~/wg.conf; cat /run/tesmora-test/uapi.txt >~/uapi.txt; cat /run/tesmora-test/wg.conf >~/wg.conf'
}

# Our wstunnel server beside the service on PORT (8443 unless given); the
# IP echo on an address of its own, since the stealth server's address
# answers only on the stealth port; and the client engine in the user's
# home, owned by the user as a desktop build leaves it (root runs only its
# own copy).
stealth_server_setup() { # [PORT]
  local port="${1:-8443}"
  cp "${BUILD_DIR:-/nonexistent}/bin/wstunnel" "$H/wstunnel"
  in_server bash -c '/run/tesmora-test/wstunnel server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /stealth \
    --restrict-to 127.0.0.1:51820 "wss://$1:$2" >/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &' \
    _ "$SERVICE_IP" "$port"
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server.log"
  in_server bash -c 'ip addr add 198.18.0.11/32 dev lo && nft -f - <<NFT
table ip echo {
  chain pre { type nat hook prerouting priority -100; ip daddr 198.18.0.11 tcp dport 443 dnat to 198.18.0.10; }
}
NFT'
  in_client sed -i "s/^$SERVICE_IP $IP_ECHO_HOST\$/198.18.0.11 $IP_ECHO_HOST/" /etc/hosts
  as_user install -m 0755 /run/tesmora-test/wstunnel "/home/$TEST_USER/wstunnel"
}

# render OUT [NAME=VALUE…]: the bring-up with the values a connect passes,
# any of them replaced.
render() {
  local out="$1" kv
  shift
  local WG_GO=/usr/bin/wireguard-go ADDR=10.0.0.2/32 DNS=10.0.0.1 ENDPOINT="$WG_NAME:$WG_PORT"
  local STEALTH_REMOTE="" WSTUNNEL="" STEALTH_PREFIX="" ENDPOINT_LAN="" ENDPOINT_WAN="" ALLOW_LAN=0
  for kv in "$@"; do local "${kv%%=*}=${kv#*=}"; done
  harness_render "$out" bringup "$WG_GO" "$U/uapi.txt" "$U/wg.conf" "$STATE/iface" "$STATE/wireguard-go.pid" \
    "$ADDR" "$DNS" "$ENDPOINT" "$STEALTH_REMOTE" "$WSTUNNEL" "$STEALTH_PREFIX" "$STATE/wstunnel.pid" \
    "$ENDPOINT_LAN" "$ENDPOINT_WAN" "$ALLOW_LAN"
}

# An interactive connect: the wrapper under the pkexec stand-in.
connect() { # [NAME=VALUE…]
  render "$H/up.sh" "$@"
  harness_render "$H/wrap.sh" wrap <"$H/up.sh"
  as_pkexec_script "$H/wrap.sh"
}
