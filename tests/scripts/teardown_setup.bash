# Shared by the teardown and package tests: a tunnel brought up for real
# (or, for the edge cases a real bring-up cannot produce, set up by hand
# with the library's own functions and a real wireguard-go), and the checks
# that everything of it is gone again. Needs STATE and SOFT (harness_setup sets them)
# and connect_setup loaded.
# shellcheck shell=bash

HELPERS=(cleanup-killswitch.sh path-adapt.sh recover-swap.sh teardown.sh)

# The bring-up's own helper installation (with the drop-in for the user).
install_helpers_for_user() {
  harness_render "$H/bringup.sh" bringup /usr/lib/tesmoravpn/wireguard-go "/home/$TEST_USER/uapi.txt" \
    "/home/$TEST_USER/wg.conf" "$STATE/iface" "$STATE/wireguard-go.pid" 10.0.0.2/32 10.0.0.1 \
    "$SERVER_IP:$WG_PORT" "" "" "" "$STATE/wstunnel.pid" "" ""
  sed '$d' "$H/bringup.sh" >"$H/functions.sh"
  printf 'install_helpers\n' >>"$H/functions.sh"
  in_client env PKEXEC_UID="$TEST_UID" bash /run/tesmora-test/functions.sh
  in_client bash -c 'echo "# saved bring-up" >/var/lib/tesmoravpn/reconnect.sh'
}

# Masks nft in the client's mount namespace: the scripts set their own PATH,
# so only a missing file makes them take the iptables road.
hide_nft() {
  in_client bash -c 'set -e
    mkdir -p /run/sbin.real /run/sbin.nonft
    mount --bind /usr/sbin /run/sbin.real
    for f in /run/sbin.real/*; do [[ "${f##*/}" == nft ]] || ln -s "$f" "/run/sbin.nonft/${f##*/}"; done
    mount --bind /run/sbin.nonft /usr/sbin'
  run in_client bash -c 'command -v nft'
  [ "$status" -ne 0 ]
  in_client iptables -S OUTPUT >/dev/null
}

# A tunnel as the bring-up leaves it, for the user's state directory DIR:
# engine and pid file, split and blackhole routes, endpoint host route,
# kill switch, tunnel input accepts, DNS on the tunnel (resolved and the
# resolv.conf fallback), iface.meta, the NetworkManager hold.
connect_by_hand() { # [DIR]
  local dir="${1:-$STATE}"
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  in_client bash -s -- "$dir" "$SERVER_PUBLIC" "$SERVER_IP" <<'UP'
set -e
dir="$1"
install -d -m 0755 "$dir"
wireguard-go -f tesmora0 >/dev/null 2>&1 &
echo "$!" >"$dir/wireguard-go.pid"
end=$((SECONDS + 60)); until [[ -S /run/wireguard/tesmora0.sock ]] || ((SECONDS >= end)); do sleep 0.05; done
wg set tesmora0 private-key /run/tesmora-test/keys/client.priv peer "$2" endpoint "$3:51820" \
  allowed-ips 0.0.0.0/0 persistent-keepalive 1
ip addr add 10.0.0.2/24 dev tesmora0
ip link set tesmora0 up
ip route replace "$3/32" via 192.168.100.1 dev up1 proto 117
ip route add 0.0.0.0/1 dev tesmora0
ip route add 128.0.0.0/1 dev tesmora0
ip route add blackhole default metric 1 proto 117
ip -6 route add blackhole default metric 1 proto 117
echo tesmora0 >"$dir/iface"
printf 'endpoint_ip=%s\nendpoint_lan=\nendpoint_wan=\n' "$3" >"$dir/iface.meta"
touch "$dir/stealth-roam" "$dir/fresh-read"
UP
  run library_run 'dir="$1" s=""
KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH IFACE_NAME=tesmora0
ROUTE_IP="$2" ROUTE_PORT=51820 install_killswitch; s+=$?
accept_tunnel_input; s+=$?
apply_tunnel_dns 10.0.0.1 up1 "$dir/iface.meta.links"; s+=$?
resolver_fallback 10.0.0.1 "$dir/iface.meta.dns"; s+=$?
hold_nm_connectivity; s+=$?
start_handshake_publisher "$dir"; s+=$?
echo "$s"' "$dir" "$SERVER_IP"
  [ "$output" = 000000 ] || { echo "set-up steps answered $output" >&2; return 1; }
  _wait_for 100 in_client test -s "$dir/handshake.pid"
  [ -n "$(client_engines | grep handshake.sh)" ]
  # The tunnel carries traffic, and nothing else leaves. (The first packet
  # waits for the handshake, which a loaded machine may take seconds to do.)
  leak_reset
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  run in_client timeout 3 ping -c 1 -W 1 -I up1 "$GW1"
  [ "$status" -ne 0 ]
  assert_no_leak
}

# wireguard-go processes in the client's network namespace (the tests share
# one process namespace).
client_engines() {
  ip netns pids "$CLIENT_NS" | xargs -r ps -o pid=,args= -p |
    awk '$2 ~ /(^|\/)wireguard-go$/ || $0 ~ /\/var\/lib\/tesmoravpn\/handshake\.sh/ {print}'
}

no_client_engine() { [[ -z "$(client_engines)" ]]; }

# Nothing of ours in the kernel, no engine, the state as before the connect,
# no leak during the teardown, then the internet is back. PACKAGE=1: the
# package cleanup keeps the user's files, and an endpoint host route it has
# no record of (its state directory gone) stays.
assert_all_gone() {
  assert_no_leak
  # resolved forgets a link when it is deleted; the stand-in keeps files.
  rm -rf "$H/standin/resolved/tesmora0"
  [[ -z "${PACKAGE:-}" ]] || in_client ip route del "$SERVER_IP/32" 2>/dev/null || true
  assert_snapshot before
  run in_client bash -c 'ip -o link show; ls /run/wireguard'
  [[ "$output" != *tesmora0* ]] || { echo "left: $output" >&2; return 1; }
  run client_engines
  [ -z "$output" ] || { echo "engines or publisher left: $output" >&2; return 1; }
  if [[ -z "${PACKAGE:-}" ]]; then
    run in_client ls -A "$STATE"
    [[ "$output" != *iface* && "$output" != *.pid* && "$output" != *stealth-roam* && "$output" != *fresh-read* ]] ||
      { echo "left in the state directory: $output" >&2; return 1; }
  fi
  [ "$(nm_connectivity_check)" = "b true" ]
  [[ -n "${KEEP_RECONNECT:-}" ]] || in_client test ! -e "$SOFT/reconnect.sh"
  # Reachable again (the limits count only when it is not, so they are long).
  in_client ping -c 1 -W 20 "$GW1" >/dev/null
  in_client curl -sf --max-time 30 "https://$IP_ECHO_HOST/" >/dev/null
  in_client dig +time=10 +tries=2 "$DNS_TEST_NAME" | grep -q NXDOMAIN
  in_client cat /etc/resolv.conf | cmp - "$H/resolv.before"
}

assert_helpers() { # present|absent
  local h
  for h in "${HELPERS[@]}" ../../../etc/sudoers.d/tesmoravpn-soft; do
    if [[ "$1" == present ]]; then in_client test -f "$SOFT/$h"; else in_client test ! -e "$SOFT/$h"; fi
  done
}

# iptables-nft leaves a base chain behind once a rule was added to it; a
# real machine has them already, so they are part of "before".
base_chains() {
  in_client bash -c 'for t in iptables ip6tables; do for c in INPUT OUTPUT; do
    $t -I $c 1 -j ACCEPT && $t -D $c -j ACCEPT; done
    $t -t raw -I PREROUTING 1 -j ACCEPT && $t -t raw -D PREROUTING -j ACCEPT; done' >/dev/null 2>&1 || true
}

# The machine as it was before the connect.
snapshot_before() {
  base_chains
  snapshot before
  in_client cat /etc/resolv.conf >"$H/resolv.before"
}

# A tunnel by hand, for the edge cases.
prepare() { # [iptables]
  harness_start_nm true
  [[ "${1:-}" == iptables ]] && hide_nft
  snapshot_before
  install_helpers_for_user
  connect_by_hand
}

# The server's last packets through the tunnel (a TCP ACK, a keepalive) can
# reach the client after its engine is gone and the kill switch with it;
# the client's kernel answers them with a port-unreachable to the server.
# That tells the server nothing it did not know, and is no leak.
leak_allow_engine_gone() {
  in_router nft insert rule inet tesmora_leak forward iifname '{ "dn1", "dn2" }' ip daddr "$SERVER_IP" \
    icmp type destination-unreachable icmp code port-unreachable accept
}

# A real connect: the bring-up in its wrapper under the stand-in pkexec.
# Afterwards the tunnel carries traffic and nothing else leaves.
connect_for_real() {
  local out
  user_files
  out="$(connect)" || { echo "bring-up failed: $out" >&2; return 1; }
  [ "$out" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up said: $out" >&2; return 1; }
  leak_reset
  in_client curl -4 -fsS --max-time 30 -o /dev/null "https://$IP_ECHO_HOST/"
  run in_client timeout 3 ping -c 1 -W 1 -I up1 "$GW1"
  [ "$status" -ne 0 ]
  assert_no_leak
}

# The machine before, then a real connect. [iptables]: nft missing.
prepare_real() {
  harness_start_nm true
  [[ "${1:-}" == iptables ]] && hide_nft
  connect_setup
  leak_allow_engine_gone
  snapshot_before
  connect_for_real
}

# Maintainer runs of the package cleanup stop every copy of the
# application on the machine, and the tests share one process namespace
# with every other run on it (CTest runs each file on its own, other
# checkouts run theirs, the end-to-end run of the installed client holds it
# too): tests that run such copies, or the maintainer scripts, hold this
# machine-wide lock.
lock_app_copies() {
  exec 9>>"${TESMORA_APP_COPIES_LOCK:-/run/tesmoravpn-tests-app-copies.lock}" || return 1
  flock -w 1200 9 || { echo "the application-copies lock stayed taken" >&2; return 1; }
}

# Whether a process of the client namespace is gone; a killed orphan may stay
# a zombie here (nothing reaps it): gone all the same.
process_gone() {
  ! in_client grep -qs '^State:[[:space:]]*[^[:space:]Z]' "/proc/$1/status"
}
