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
