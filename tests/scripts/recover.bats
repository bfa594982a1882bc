#!/usr/bin/env bats
# The installed recover-swap.sh as the desktop user through real `sudo -n`,
# after a real connect (the bring-up under the stand-in pkexec, a real
# wireguard-go peer and the real kill switch): the recovery exception lets
# only HTTPS to the service API out beside the tunnel and goes again on
# close, on its own expiry and with a teardown; the peer swap replaces the
# tunnel's server while the kill switch stands throughout.

load harness/harness
load connect_setup
load teardown_setup
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  U="/home/$TEST_USER"
  HELPER="$SOFT/recover-swap.sh"
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  in_client bash -c 'printf "%s %s\n" "$1" "$2" >>/etc/hosts' _ "$SERVICE_IP" "$API_HOST"
}
teardown() { harness_teardown; }

# The kill switch's recovery accepts, one line each.
recovery_accepts() {
  in_client nft list chain inet tesmoravpn_killswitch output | grep -c 'comment "tesmora-recovery"' || true
}

api_route() { in_client ip -4 route show "$SERVICE_IP/32"; }

recovery_state_gone() { in_client test ! -e "$STATE/recover.state"; }

# The user's recovery files: wg.conf for server key PUB, and the request
# text REQUEST (the default one when not given).
recovery_files() { # PUB [REQUEST]
  local request="${2-}"
  if [[ $# -lt 2 ]]; then
    request="$(printf 'address=10.0.0.2/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0\n' \
      "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT")"
  fi
  printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0, ::/0\n' \
    "$CLIENT_PRIVATE" "$1" "$WG_NAME" "$WG_PORT" >"$H/rec.wg.conf"
  printf '%s\n' "$request" >"$H/rec.request"
  as_user bash -c 'umask 077; mkdir -p ~/.tesmoravpn
    cat /run/tesmora-test/rec.wg.conf >~/.tesmoravpn/wg.conf
    cat /run/tesmora-test/rec.request >~/.tesmoravpn/recover-request'
}

# A new key for the server's WireGuard: the running tunnel's peer is stale
# until the swap. Prints the new public key.
rekey_server() {
  wg genkey >"$H/keys/server2.key"
  in_server wg set wgs0 private-key /run/tesmora-test/keys/server2.key
  wg pubkey <"$H/keys/server2.key"
}

open_ok() {
  run user_sudo "$HELPER" open
  [ "$status" -eq 0 ] || { echo "open failed: $output" >&2; return 1; }
  [ "$output" = ok ]
}

@test "open: only HTTPS to the service leaves beside the tunnel; a second open leaves one accept; close puts all back" {
  prepare_real
  in_client grep -qx "api_ip=$SERVICE_IP" "$STATE/iface.meta"
  snapshot connected
  open_ok
  open_ok
  [ "$(recovery_accepts)" = 1 ]
  run api_route
  [ "$output" = "$SERVICE_IP via $GW1 dev up1 " ] || [ "$output" = "$SERVICE_IP via $GW1 dev up1" ]
  in_client grep -qx 'pin_action=added' "$STATE/recover.state"
  [ "$(in_client stat -c '%U %a' "$STATE/recover.state")" = "root 600" ]

  # The user's HTTPS to the API goes out on the physical link; nothing else
  # of the user's does, not even another port of the same address.
  leak_allow tcp "$SERVICE_IP" 443
  leak_reset
  in_client ip route get "$SERVICE_IP" | grep -q ' dev up1 '
  run as_user curl -s -o /dev/null -w '%{http_code}' --max-time 20 "https://$API_HOST/"
  [[ "$output" =~ ^[1-5][0-9][0-9]$ ]] || { echo "HTTPS to the API: $output" >&2; return 1; }
  run as_user curl -s --max-time 3 "http://$SERVICE_IP:80/"
  [ "$status" -ne 0 ]
  run as_user timeout 3 ping -c 1 -W 1 -I up1 "$GW1"
  [ "$status" -ne 0 ]
  # Another local user gets nothing out, not even to the API.
  run in_client setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    curl -s -o /dev/null --max-time 3 --resolve "$API_HOST:443:$SERVICE_IP" "https://$API_HOST/"
  [ "$status" -ne 0 ]
  assert_no_leak

  run user_sudo "$HELPER" close
  [ "$output" = ok ]
  [ "$(recovery_accepts)" = 0 ]
  recovery_state_gone
  assert_snapshot connected
}

# How the open pins the API address depends on the route it finds; the
# close puts back exactly what was there.
@test "open pins the API route by what it finds; close restores it" {
  local api before pin expect
  prepare_real
  while IFS='|' read -r api before pin expect; do
    in_client sed -i "s/^api_ip=.*/api_ip=$api/" "$STATE/iface.meta"
    [[ -z "$before" ]] || in_client ip route replace $before
    snapshot row
    open_ok
    run in_client grep -x "pin_action=.*" "$STATE/recover.state"
    [ "$output" = "pin_action=$pin" ] || { echo "$before: $output" >&2; return 1; }
    run in_client ip -4 route show "$api/32"
    [[ "$output" == "$expect"* ]] || { echo "$before: route while open: $output" >&2; return 1; }
    [ "$(recovery_accepts)" = 1 ]
    in_client nft list chain inet tesmoravpn_killswitch output |
      grep -Eq "ip daddr $api tcp dport 443 meta skuid ($TEST_UID|$TEST_USER) accept comment \"tesmora-recovery\""
    run user_sudo "$HELPER" close
    [ "$output" = ok ]
    assert_snapshot row
    [[ -z "$before" ]] || in_client ip route del "$api/32"
  done <<ROWS
$SERVER_IP||none|$SERVER_IP via $GW1 dev up1
$SERVICE_IP||added|$SERVICE_IP via $GW1 dev up1
$SERVICE_IP|$SERVICE_IP/32 via $GW1 dev up1|kept|$SERVICE_IP via $GW1 dev up1
$SERVICE_IP|$SERVICE_IP/32 via $GW2 dev up2 src $CLIENT_IP2|replaced|$SERVICE_IP via $GW1 dev up1
$SERVICE_IP|$SERVICE_IP/32 dev up2 src $CLIENT_IP2|replaced|$SERVICE_IP via $GW1 dev up1
ROWS
}

# The first default route may sit on a link that lost its carrier (a
# macvlan whose lower link's cable went): the open pins the API route on
# the live underlay, as the path follower would choose it.
@test "open passes over a first default route whose link is down and pins on the live one" {
  prepare_real
  in_client bash -c 'set -e
    ip link add link up2 name mv0 type macvlan mode bridge; ip addr add 192.168.101.3/24 dev mv0; ip link set mv0 up
    ip route del default via "$1" dev up1
    ip route add default via "$1" dev up1 metric 10
    ip route add default via "$2" dev mv0 metric 5' _ "$GW1" "$GW2"
  in_router ip link set dn2 down
  _wait_for 40 in_client grep -qx lowerlayerdown /sys/class/net/mv0/operstate
  run in_client bash -c 'ip -4 route show default | grep -v blackhole | head -n 1'
  [[ "$output" == *"dev mv0 metric 5 linkdown"* ]] || { echo "first default route: $output" >&2; return 1; }
  open_ok
  run api_route
  [[ "$output" == "$SERVICE_IP via $GW1 dev up1"* ]] || { echo "route while open: $output" >&2; return 1; }
  run user_sudo "$HELPER" close
  [ "$output" = ok ]
  [ "$(recovery_accepts)" = 0 ]
}

@test "iptables road: one accept however often it opens, gone again on close" {
  prepare_real iptables
  snapshot connected
  open_ok
  open_ok
  run in_client bash -c 'iptables -S TESMORAVPN_KILLSWITCH | grep -c -- "--comment tesmora-recovery"'
  [ "$output" = 1 ]
  in_client iptables -C TESMORAVPN_KILLSWITCH -d "$SERVICE_IP" -p tcp --dport 443 -m owner --uid-owner "$TEST_UID" \
    -m comment --comment tesmora-recovery -j ACCEPT
  leak_allow tcp "$SERVICE_IP" 443
  leak_reset
  run as_user curl -s -o /dev/null -w '%{http_code}' --max-time 20 "https://$API_HOST/"
  [[ "$output" =~ ^[1-5][0-9][0-9]$ ]] || { echo "HTTPS to the API: $output" >&2; return 1; }
  run as_user curl -s --max-time 3 "http://$SERVICE_IP:80/"
  [ "$status" -ne 0 ]
  run in_client setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    curl -s -o /dev/null --max-time 3 --resolve "$API_HOST:443:$SERVICE_IP" "https://$API_HOST/"
  [ "$status" -ne 0 ]
  assert_no_leak
  run user_sudo "$HELPER" close
  [ "$output" = ok ]
  assert_snapshot connected
}

@test "the exception closes itself 60 s after the open; neither a stale token nor the environment closes it" {
  prepare_real
  snapshot connected
  open_ok
  # An expiry names the user by its arguments only: a user id in the
  # environment finds no state, so only the accepts go.
  run in_client env RECOVERY_UID_FORCE="$TEST_UID" bash "$HELPER" close
  [ "$output" = ok ]
  in_client test -f "$STATE/recover.state"
  [ -n "$(api_route)" ]
  for token in 0123456789abcdef 0123456789ABCDEF 0123456789abcde; do
    run in_client bash "$HELPER" expire "$TEST_UID" "$token"
    [ "$output" = ok ]
    in_client test -f "$STATE/recover.state"
  done
  run user_sudo "$HELPER" close 0123456789abcdef
  [ "$output" = ok ]
  in_client test -f "$STATE/recover.state"
  # No systemd here: the detached fallback waits its 60 seconds.
  HARNESS_WAIT_SECONDS=120 _wait_for 2000 recovery_state_gone
  [ -z "$(api_route)" ]
  [ "$(recovery_accepts)" = 0 ]
  assert_snapshot connected
}

@test "apply swaps the server's key into the running tunnel; the kill switch never goes; the exception is closed" {
  local pub
  prepare_real
  pub="$(rekey_server)"
  recovery_files "$pub"
  open_ok
  leak_allow tcp "$SERVICE_IP" 443
  leak_reset
  in_client bash -c 'rm -f /tmp/ks.fail /tmp/ks.stop /tmp/ks.n
    (while [[ ! -e /tmp/ks.stop ]]; do
       l="$(nft list chain inet tesmoravpn_killswitch output 2>&1)"
       grep -q " drop" <<<"$l" || printf "%s\n--\n" "$l" >>/tmp/ks.fail
       echo . >>/tmp/ks.n; sleep 0.02; done; echo done >/tmp/ks.done) >/dev/null 2>&1 3>&- &' 3>&-
  _wait_for 100 in_client test -s /tmp/ks.n
  : >"$H/standin/calls/resolvectl"
  # The kernel engine's mark, the kill switch's accept for its packets:
  # the userspace engine here keeps a mark the same way.
  in_client wg set tesmora0 fwmark 0x7473
  run user_sudo "$HELPER" apply
  [ "$status" -eq 0 ] || { echo "apply: $output" >&2; return 1; }
  [ "$output" = ok ]
  in_client touch /tmp/ks.stop
  _wait_for 100 in_client test -e /tmp/ks.done
  run in_client bash -c "cat /tmp/ks.fail 2>/dev/null"
  [ -z "$output" ] || { echo "the kill switch was missing: $output" >&2; return 1; }

  [ "$(in_client wg show tesmora0 peers)" = "$pub" ]
  [ "$(in_client wg show tesmora0 fwmark)" = 0x7473 ]
  # Same server address, same link: the resolver settings stood as they were.
  [ -z "$(standin_calls resolvectl)" ]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  in_client curl -4 -fsS --max-time 30 -o /dev/null "https://$IP_ECHO_HOST/"
  recovery_state_gone
  [ "$(recovery_accepts)" = 0 ]
  [ -z "$(api_route)" ]
  run in_client timeout 3 ping -c 1 -W 1 -I up1 "$GW1"
  [ "$status" -ne 0 ]
  assert_no_leak
}

@test "apply with the new peer's own tunnel address: the old address goes, traffic leaves from the new one" {
  local pub request
  prepare_real
  # The service gave the new peer another address; the server routes only it.
  pub="$(rekey_server)"
  in_server wg set wgs0 peer "$CLIENT_PUBLIC" allowed-ips 10.0.0.3/32
  # ... and another resolver, which the swap must point DNS at.
  request="$(printf 'address=10.0.0.3/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.53\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0' \
    "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT")"
  recovery_files "$pub" "$request"
  open_ok
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  run in_client ip -4 -o addr show dev tesmora0
  [[ "$output" == *" 10.0.0.3/32 "* && "$output" != *10.0.0.2* ]] || { echo "addresses: $output" >&2; return 1; }
  [ "$(cat "$H/standin/resolved/tesmora0/dns")" = 10.0.0.53 ]
  in_client grep -qx 'dns=10.0.0.53' "$STATE/iface.meta"
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak
}

# A change of local network access made in Settings reaches the kill
# switch with the in-place reconnect that applies it: on, the local
# network's device answers (its resolver still gets no DNS); off again, it
# does not. The record follows, so a repair keeps the choice. ROAD: nft or
# iptables.
swap_local_access() { # ROAD
  local pub on off
  if [[ "$1" == iptables ]]; then prepare_real iptables; else prepare_real; fi
  # shellcheck disable=SC2016 # expanded inside
  in_router bash -c 'cd /tmp && exec python3 -m http.server --bind "$1" 8080 >/dev/null 2>&1 </dev/null &' _ "$GW1"
  # shellcheck disable=SC2016 # expanded inside
  _wait_for 100 in_router bash -c 'ss -ltn | grep -q "$1:8080"' _ "$GW1"
  leak_allow tcp "$GW1" 8080
  on="$(printf 'address=10.0.0.2/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0\nallow_lan=1' \
    "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT")"
  off="${on%allow_lan=1}allow_lan=0"
  ! as_user curl -fsS --max-time 2 -o /dev/null "http://$GW1:8080/" || { echo "reached the LAN before ($1)" >&2; return 1; }
  pub="$(rekey_server)"
  recovery_files "$pub" "$on"
  open_ok
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  as_user curl -fsS --max-time 10 -o /dev/null "http://$GW1:8080/" || { echo "the LAN device did not answer ($1)" >&2; return 1; }
  ! as_user dig +time=1 +tries=1 "@$GW1" "$DNS_TEST_NAME" >/dev/null || { echo "DNS reached the LAN ($1)" >&2; return 1; }
  in_client grep -qx 'allow_lan=1' "$STATE/iface.meta"
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  recovery_state_gone
  pub="$(rekey_server)"
  recovery_files "$pub" "$off"
  open_ok
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  ! as_user curl -fsS --max-time 2 -o /dev/null "http://$GW1:8080/" || { echo "the LAN stayed open ($1)" >&2; return 1; }
  in_client grep -qx 'allow_lan=0' "$STATE/iface.meta"
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  in_client curl -4 -fsS --max-time 30 -o /dev/null "https://$IP_ECHO_HOST/"
  assert_no_leak
}

@test "an in-place apply that turns local network access on, then off, changes the kill switch and the record with it (nftables)" {
  swap_local_access nft
}

@test "an in-place apply that turns local network access on, then off, changes the kill switch and the record with it (iptables)" {
  swap_local_access iptables
}

# A host of the local network that knows the tunnel's addresses: whether
# the client answers its ARP for ADDR on up1, and whether an echo request
# to ADDR from the server's inner address (put on the router) reaches the
# client's stack, which answers it through the tunnel to the server.
lan_arp_answered() { # ADDR
  in_router ip neigh flush dev dn1
  in_router ip route replace "$1/32" dev dn1
  in_router ping -c 1 -W 1 "$1" >/dev/null 2>&1 || true
  in_router ip neigh show "$1" dev dn1 | grep -q lladdr
}
lan_probe_answers() { # ADDR
  in_server nft reset counter inet probe answers >/dev/null
  in_router ip route replace "$1/32" via "$CLIENT_IP1" dev dn1
  in_router ping -c 1 -W 1 -I "$WG_SERVER_ADDR" "$1" >/dev/null 2>&1 || true
  # Root's own ping through the tunnel comes back after any answer.
  in_client ping -c 1 -W 5 "$WG_SERVER_ADDR" >/dev/null
  in_server nft list counter inet probe answers | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# A swap to the new peer's own address 10.0.0.3 on ROAD (nftables or
# iptables): the kill switch's drops move with the address.
swap_address_drops() { # ROAD
  local pub request listing
  if [[ "$1" == iptables ]]; then prepare_real iptables; else prepare_real; fi
  pub="$(rekey_server)"
  in_server wg set wgs0 peer "$CLIENT_PUBLIC" allowed-ips 10.0.0.3/32
  request="$(printf 'address=10.0.0.3/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0' \
    "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT")"
  recovery_files "$pub" "$request"
  in_client sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.up1.rp_filter=2
  in_router ip addr add "$WG_SERVER_ADDR/32" dev lo
  in_server nft -f - <<'NFT'
table inet probe {
  counter answers { }
  chain input { type filter hook input priority 0; iifname "wgs0" ip saddr 10.0.0.3 icmp type echo-reply counter name answers; }
}
NFT
  open_ok
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  # The new address is neither answered by ARP nor reached from the local
  # network; the old one is not either, and no rule names it any more.
  ! lan_arp_answered 10.0.0.3 || { echo "ARP answered for the new address ($1)" >&2; return 1; }
  [ "$(lan_probe_answers 10.0.0.3)" = 0 ] || { echo "the new address was reached from the LAN ($1)" >&2; return 1; }
  ! lan_arp_answered "$WG_CLIENT_ADDR"
  if [[ "$1" == iptables ]]; then
    listing="$(in_client bash -c 'iptables-save -t raw; arptables -S')"
  else
    listing="$(in_client nft list ruleset)"
  fi
  [ "$(grep -c -- '10\.0\.0\.3' <<<"$listing")" = 2 ] || { echo "$listing" >&2; return 1; }
  [ "$(grep -c -- '10\.0\.0\.2\b' <<<"$listing")" = 0 ] || { echo "$listing" >&2; return 1; }
  assert_no_leak
  # The roads are real: without the drops the local network gets both
  # (root's publisher, which would put them back at once, stopped first).
  library_run 'stop_handshake_publisher "$1"' "$STATE"
  if [[ "$1" == iptables ]]; then
    in_client bash -c 'iptables -t raw -F PREROUTING; arptables -F TESMORAVPN_ARP'
  else
    in_client bash -c 'nft flush chain inet tesmoravpn_killswitch preraw; nft flush chain arp tesmoravpn_killswitch input'
  fi
  lan_arp_answered 10.0.0.3
  [ "$(lan_probe_answers 10.0.0.3)" -ge 1 ]
}

@test "apply to a new tunnel address moves the drops for it from the local network with it (nftables)" {
  swap_address_drops nftables
}

@test "apply to a new tunnel address moves the drops for it from the local network with it (iptables)" {
  swap_address_drops iptables
}

# Swaps on ROAD to one IPv6 address spelled each way a service may write
# it: every apply leaves exactly one drop for it (as the firewall lists it)
# beside the IPv4 address's, the address on the tunnel once.
swap_ipv6_spellings() { # ROAD
  local spelling listing drops
  if [[ "$1" == iptables ]]; then prepare_real iptables; else prepare_real; fi
  for spelling in fd00:0::2/128 FD00::2/128 fd00:0000:0000::0002/128 fd00::2/128; do
    recovery_files "$SERVER_PUBLIC" "$(printf 'address=%s\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0' \
      "$spelling" "$WG_NAME" "$WG_PORT" "$WG_NAME" "$WG_PORT")"
    open_ok
    run user_sudo "$HELPER" apply
    [ "$output" = ok ] || { echo "apply $spelling: $output" >&2; return 1; }
    if [[ "$1" == iptables ]]; then
      listing="$(in_client bash -c 'ip6tables-save -t raw; iptables-save -t raw')"
      drops="$(grep -c -- '-d fd00::2/128 .*tesmora-addr' <<<"$listing" || :)"
    else
      listing="$(in_client nft list ruleset)"
      drops="$(grep -c -- 'ip6 daddr fd00::2 .*tesmora-addr' <<<"$listing" || :)"
    fi
    [ "$drops" = 1 ] || { echo "$spelling ($1): $drops drops: $listing" >&2; return 1; }
    [ "$(grep -c -- '10\.0\.0\.2[/ ].*tesmora-addr' <<<"$listing")" -ge 1 ] || { echo "$listing" >&2; return 1; }
    [ "$(in_client ip -6 -o addr show dev tesmora0 | grep -c 'fd00::2/128')" = 1 ]
  done
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  assert_no_leak
}

@test "apply to an IPv6 address in any spelling keeps one drop for it, matched canonical (nftables)" {
  swap_ipv6_spellings nftables
}

@test "apply to an IPv6 address in any spelling keeps one drop for it, matched canonical (iptables)" {
  swap_ipv6_spellings iptables
}

@test "apply dials for Stealth only what a connect may dial: never another private network, a local service or a link-local host" {
  [[ -x "${BUILD_DIR:-/nonexistent}/bin/wstunnel" ]] || skip "wstunnel is not built"
  local pub remote
  harness_start_nm true
  connect_setup
  cp "$BUILD_DIR/bin/wstunnel" "$H/wstunnel"
  as_user install -m 0755 /run/tesmora-test/wstunnel "$U/wstunnel"
  # A plain tunnel whose root copy of the transport is at hand.
  run connect WSTUNNEL="$U/wstunnel"
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output" >&2; return 1; }
  in_client bash -c 'printf "%s lan-trap.test\n" "$1" >>/etc/hosts' _ "$GW2"
  pub="$(rekey_server)"
  snapshot connected
  # The request names the service's endpoint as a fresh read would, which
  # lets private addresses through the endpoint choice.
  for remote in lan-trap.test:8443 "$GW2:8443" 127.0.0.1:8443 169.254.7.7:8443 0.0.0.0:8443; do
    recovery_files "$pub" "$(printf 'address=10.0.0.2/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=%s\nstealth_prefix=/stealth\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=\nallowed=0.0.0.0/0,::/0' \
      "$WG_NAME" "$WG_PORT" "$remote" "$WG_NAME" "$WG_PORT")"
    open_ok
    leak_reset
    run user_sudo "$HELPER" apply
    [ "$status" -eq 1 ] || { echo "$remote: status $status: $output" >&2; return 1; }
    in_client test ! -e "$STATE/wstunnel.pid"
    [ "$(in_client wg show tesmora0 peers)" = "$SERVER_PUBLIC" ]
    recovery_state_gone
    assert_snapshot connected
    assert_no_leak
  done
}

# The swap onto Stealth: our wstunnel server beside the service, then a
# tunnel as FROM says ("stealth" or "plain", both with the transport
# handed over), re-keyed and swapped over the stealth transport.
stealth_apply() { # FROM
  local pub old_pid="" pid
  harness_start_nm true
  connect_setup
  stealth_server_setup
  leak_allow tcp "$SERVICE_IP" 8443
  if [[ "$1" == stealth ]]; then
    run connect STEALTH_REMOTE="$API_HOST:8443" WSTUNNEL="$U/wstunnel" STEALTH_PREFIX=/stealth
  else
    leak_allow udp "$SERVER_IP" "$WG_PORT"
    run connect WSTUNNEL="$U/wstunnel"
  fi
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output" >&2; return 1; }
  [[ "$1" == stealth ]] && old_pid="$(in_client cat "$STATE/wstunnel.pid")"

  pub="$(rekey_server)"
  recovery_files "$pub" "$(printf 'address=10.0.0.2/32\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=%s:8443\nstealth_prefix=/stealth\ndns=10.0.0.1\nfresh_ep=%s:%s\nfresh_stealth=%s:8443\nallowed=0.0.0.0/0,::/0' \
    "$WG_NAME" "$WG_PORT" "$API_HOST" "$WG_NAME" "$WG_PORT" "$API_HOST")"
  as_user sed -i 's/^Endpoint = .*/Endpoint = 127.0.0.1:41820/' "$U/.tesmoravpn/wg.conf"
  open_ok
  # On Stealth the API is the stealth server here: its host route is the endpoint's.
  if [[ "$1" == stealth ]]; then in_client grep -qx 'pin_action=none' "$STATE/recover.state"; fi
  leak_allow tcp "$SERVICE_IP" 443
  leak_reset
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  [ "$(in_client wg show tesmora0 peers)" = "$pub" ]
  [ "$(in_client wg show tesmora0 endpoints | cut -f2)" = 127.0.0.1:41820 ]
  pid="$(in_client cat "$STATE/wstunnel.pid")"
  [ "$pid" != "$old_pid" ]
  [ "$(readlink "/proc/$pid/exe")" = /var/lib/tesmoravpn/bin/wstunnel ]
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
  recovery_state_gone
  [ "$(recovery_accepts)" = 0 ]
  # Only the transport's TCP leaves beside the tunnel; WireGuard's UDP to
  # the server has no accept any more.
  run in_client bash -c 'nft list chain inet tesmoravpn_killswitch output | grep -c "comment \"tesmora-outside\""'
  [ "$output" = 1 ]
  in_client nft list chain inet tesmoravpn_killswitch output | grep -q "ip daddr $SERVICE_IP tcp dport 8443 meta skuid 0 accept"
  [[ "$(in_client ip -4 route show "$SERVICE_IP/32")" == "$SERVICE_IP via $GW1 dev up1 proto 117"* ]]
  run in_client grep -x 'stealth_remote=.*' "$STATE/iface.meta"
  [ "$output" = "stealth_remote=$API_HOST:8443" ]
  assert_no_leak
}

@test "apply on a Stealth tunnel: the new peer through a restarted transport; only TCP to the stealth server leaves" {
  [[ -x "${BUILD_DIR:-/nonexistent}/bin/wstunnel" ]] || skip "wstunnel is not built"
  stealth_apply stealth
}

@test "a plain tunnel switched to Stealth in place: the transport starts, WireGuard dials it, no UDP accept stays" {
  [[ -x "${BUILD_DIR:-/nonexistent}/bin/wstunnel" ]] || skip "wstunnel is not built"
  stealth_apply plain
}

@test "a bad recover-request changes nothing and names its line" {
  local pub row line why text
  prepare_real
  pub="$(rekey_server)"
  snapshot connected
  while IFS='|' read -r line why text; do
    recovery_files "$pub" "$(printf "$text")"
    open_ok
    run user_sudo "$HELPER" apply
    [ "$status" -eq 1 ] || { echo "row $line/$why: status $status" >&2; return 1; }
    [[ "$output" == *"recover-request line $line: $why"* ]] || { echo "row $line/$why said: $output" >&2; return 1; }
    [ "$(in_client wg show tesmora0 peers)" = "$SERVER_PUBLIC" ]
    recovery_state_gone
    assert_snapshot connected
  done <<'ROWS'
3|unknown key|address=10.0.0.2/32\nendpoint=wg.tesmora.test:51820\nroute=0.0.0.0/0\ndns=10.0.0.1
2|bad value|address=10.0.0.2/32\nendpoint=wg.tesmora.test:51820;reboot\ndns=10.0.0.1
4|repeated key|address=10.0.0.2/32\nendpoint=wg.tesmora.test:51820\ndns=10.0.0.1\naddress=10.9.9.9/32
1|control character|address=10.0.0.2/32\t\nendpoint=wg.tesmora.test:51820\ndns=10.0.0.1
2|not KEY=VALUE|dns=10.0.0.1\nendpoint\naddress=10.0.0.2/32
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=010.0.0.0/8\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=0.0.0.0/0,10.0.0.0/33\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=1.2.3.4.5/32\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=256.0.0.0/8\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=10.0.0.0\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=::/129\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=1:::2/64\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=1:2:3:4:5:6:7:8:9/64\nendpoint=wg.tesmora.test:51820
3|bad value|address=10.0.0.2/32\ndns=10.0.0.1\nallowed=abcd/16\nendpoint=wg.tesmora.test:51820
ROWS
}

# A request naming ENDPOINT (address:port) and ALLOWED.
swap_request() { # ENDPOINT ALLOWED
  printf 'address=10.0.0.2/32\nendpoint=%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\nstealth_prefix=\ndns=10.0.0.1\nfresh_ep=\nfresh_stealth=\nallowed=%s' "$1" "$2"
}

# The routes of the main table that are not the tunnel's, both families.
machine_routes() {
  in_client bash -c '{ ip -4 route show table main; ip -6 route show table main; } | grep -v " dev tesmora0 "'
}

@test "routes an administrator set for the servers: ours replace them tagged, the apply and the teardown put them back" {
  local pub before
  harness_start_nm true
  connect_setup
  leak_allow_engine_gone
  # Both servers pinned to the second uplink by hand, before any connect.
  in_client ip route add "$SERVER_IP/32" via "$GW2" dev up2
  in_client ip route add 203.0.113.9/32 via "$GW2" dev up2 proto static
  before="$(in_client ip -4 route show table main exact 203.0.113.9/32)"
  snapshot_before
  connect_for_real
  [[ "$(in_client ip -4 route show exact "$SERVER_IP/32")" == "$SERVER_IP via $GW1 dev up1 proto 117"* ]]

  # The swap to the other server gives the first one's route back at once.
  leak_allow udp 203.0.113.9 "$WG_PORT"
  pub="$(rekey_server)"
  recovery_files "$pub" "$(swap_request "203.0.113.9:$WG_PORT" 0.0.0.0/0)"
  run user_sudo "$HELPER" apply
  [ "$output" = ok ] || { echo "apply: $output" >&2; return 1; }
  run in_client ip -4 route show exact 203.0.113.9/32
  [[ "$output" == "203.0.113.9 via $GW1 dev up1 proto 117"* ]] || { echo "pin: $output" >&2; return 1; }
  run in_client ip -4 route show exact "$SERVER_IP/32"
  [[ "$output" == "$SERVER_IP via $GW2 dev up2"* && "$output" != *"proto 117"* ]] ||
    { echo "the first server's route: $output" >&2; return 1; }

  run user_sudo "$SOFT/teardown.sh" --purge
  [ "$output" = ok ]
  [ "$(in_client ip -4 route show table main exact 203.0.113.9/32)" = "$before" ]
  in_client test ! -e "$STATE/host-routes"
  assert_all_gone
}

@test "apply's allowed ranges: any spelling of a default route as halves; the machine's own routes stay; malformed ones refused" {
  local pub mine allowed expect prefix fam
  prepare_real
  pub="$(rekey_server)"
  mine="$(machine_routes)"
  [[ "$mine" == *"192.168.100.0/24 dev up1 proto kernel"* && "$mine" == *"default via $GW1 dev up1"* ]] ||
    { echo "machine routes: $mine" >&2; return 1; }
  while IFS='|' read -r allowed expect; do
    in_client ip -4 route flush table main dev tesmora0 proto 117
    in_client ip -6 route flush table main dev tesmora0 proto 117 2>/dev/null || true
    recovery_files "$pub" "$(swap_request "$WG_NAME:$WG_PORT" "$allowed")"
    run user_sudo "$HELPER" apply
    [ "$output" = ok ] || { echo "$allowed: apply: $output" >&2; return 1; }
    run machine_routes
    [ "$output" = "$mine" ] || { echo "$allowed: the machine's routes became: $output" >&2; return 1; }
    for prefix in $expect; do
      fam=-4
      [[ "$prefix" == *:* ]] && fam=-6
      [ -n "$(in_client ip "$fam" route show table main exact "$prefix" dev tesmora0 proto 117)" ] ||
        { echo "$allowed: no tagged $prefix on the tunnel: $(in_client ip "$fam" route show dev tesmora0)" >&2; return 1; }
    done
    [ -z "$(in_client ip -4 route show table main exact 192.168.100.0/24 dev tesmora0)" ]
  done <<'ROWS'
0/0|0.0.0.0/1 128.0.0.0/1
0.0.0.0/00|0.0.0.0/1 128.0.0.0/1
0.0.0.0/0|0.0.0.0/1 128.0.0.0/1
192.168.100.0/24|
192.168.100.77/24,10.0.0.0/8|10.0.0.0/8
10/8,172.16.9.9/12|10.0.0.0/8 172.16.0.0/12
::/0|::/1 8000::/1
0:0::0/000,2001:db8::1/32|::/1 8000::/1 2001:db8::/32
ROWS
  run user_sudo "$SOFT/teardown.sh" --purge
  [ "$output" = ok ]
  assert_all_gone
}

@test "no session: open and apply fail and leave the firewall and routes as they are" {
  install_helpers_for_user
  # What a teardown that could not finish may leave: the record, no tunnel.
  in_client bash -c 'install -d -m 0755 "$1"
    printf "endpoint_ip=%s\napi_ip=%s\ngw_if=up1\n" "$2" "$3" >"$1/iface.meta"' _ "$STATE" "$SERVER_IP" "$SERVICE_IP"
  recovery_files "$SERVER_PUBLIC"
  snapshot before
  for op in open apply; do
    run user_sudo "$HELPER" "$op"
    [ "$status" -eq 1 ]
    [ -z "$output" ]
    recovery_state_gone
    assert_snapshot before
  done
}

@test "a teardown after an open leaves no pin and no accept" {
  prepare_real
  open_ok
  [ -n "$(api_route)" ]
  run user_sudo "$SOFT/teardown.sh" --purge
  [ "$output" = ok ]
  recovery_state_gone
  assert_all_gone
}

@test "unknown or no operation: status 1 and nothing said" {
  install_helpers_for_user
  run user_sudo "$HELPER"
  [ "$status" -eq 1 ]
  [ -z "$output" ]
  for op in bogus OPEN expire-soon; do
    run user_sudo "$HELPER" "$op"
    [ "$status" -eq 1 ]
    [ -z "$output" ]
  done
}

# A swap the helper does not complete, ended by a failed step or by its
# caller's time limit while a step after the engine took the new peer
# hangs, leaves the tunnel running the peer its record (and the caller's
# files) still name: the engine's configuration, the tunnel's address,
# routes, resolver settings, kill switch and record as they were, and
# traffic through the old server. The new peer is a server that is not
# there, so that only the old one carries traffic.
#
# swap_undone HOW GLOB ADDR DNS LAN STEALTH: one swap to that request
# (STEALTH non-empty: through the stealth server), ended as HOW says:
# "fail" by its own status, "term" by its time limit while the call
# matching GLOB hangs. Needs ip and wg behind failwrap, META the record as
# the connect left it.
swap_undone() {
  local how="$1" glob="$2" addr="$3" dns="$4" lan="$5" stealth="$6" pub request runner timer st=0 remote="" prefix=""
  snapshot connected
  pub="$(wg genkey | wg pubkey)"
  [[ -z "$stealth" ]] || remote="$API_HOST:8443" prefix=/stealth
  request="$(printf 'address=%s\nendpoint=%s:%s\nendpoint_wan=\nendpoint_lan=\nstealth_remote=%s\nstealth_prefix=%s\ndns=%s\nfresh_ep=%s:%s\nfresh_stealth=%s\nallowed=0.0.0.0/0,::/0\nallow_lan=%s' \
    "$addr" "$WG_NAME" "$WG_PORT" "$remote" "$prefix" "$dns" "$WG_NAME" "$WG_PORT" "$remote" "$lan")"
  recovery_files "$pub" "$request"
  [[ -z "$stealth" ]] || as_user sed -i 's/^Endpoint = .*/Endpoint = 127.0.0.1:41820/' "$U/.tesmoravpn/wg.conf"
  open_ok
  if [[ "$how" == fail ]]; then
    run user_sudo "$HELPER" apply
    [ "$status" -eq 1 ] || { echo "$glob: status $status: $output" >&2; return 1; }
  else
    # As the client runs it: the limit's TERM reaches the helper through sudo.
    printf '%s\n' "$glob" >"$H/standin/fail/hang"
    as_user timeout 300 sudo -n "$HELPER" apply >"$H/apply.out" 2>&1 &
    runner=$!
    # shellcheck disable=SC2317 # called through _wait_for
    held_or_done() { [[ -s "$H/standin/calls/hung" ]] || ! kill -0 "$runner" 2>/dev/null; }
    _wait_for 400 held_or_done
    [ -s "$H/standin/calls/hung" ] || { echo "$glob: never called: $(cat "$H/apply.out")" >&2; return 1; }
    # The limit runs out: timeout (the function's child) is woken as by its timer.
    timer="$(pgrep -P "$runner" -x timeout)"
    [[ "$timer" =~ ^[0-9]+$ ]]
    kill -ALRM "$timer"
    touch "$H/standin/fail/hang.release"
    wait "$runner" || st=$?
    [ "$st" -eq 124 ] || { echo "$glob: status $st: $(cat "$H/apply.out")" >&2; return 1; }
    rm -f "$H/standin/fail/hang" "$H/standin/fail/hang.release" "$H/standin/calls/hung"
  fi
  [ "$(in_client wg show tesmora0 peers)" = "$SERVER_PUBLIC" ] || { echo "$glob: the engine runs another peer" >&2; return 1; }
  [ "$(in_client cat "$STATE/iface.meta")" = "$META" ] || { echo "$glob: the record changed" >&2; return 1; }
  recovery_state_gone
  assert_snapshot connected || { echo "$glob: the tunnel is not as it was" >&2; return 1; }
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null || { echo "$glob: no traffic through the old server" >&2; return 1; }
  assert_no_leak
}

# Each case: how the apply ends | the call that hangs | the request's
# address, resolver, local access, Stealth.
@test "a swap that fails or is ended after the engine took the new peer puts the old peer back, and all that goes with it" {
  local case tool
  harness_start_nm true
  connect_setup
  # The transport handed over with the tunnel dies at its start.
  printf '#!/bin/sh\nexit 1\n' >"$H/wstunnel-dies"
  as_user install -m 0755 /run/tesmora-test/wstunnel-dies "$U/wstunnel"
  run connect WSTUNNEL="$U/wstunnel"
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output" >&2; return 1; }
  for tool in ip wg; do in_client ln -sf /usr/local/sbin/failwrap "/usr/local/sbin/$tool"; done
  META="$(in_client cat "$STATE/iface.meta")"
  leak_reset
  while IFS= read -r case; do
    IFS='|' read -ra case <<<"$case"
    swap_undone "${case[@]}"
  done <<'CASES'
fail|the transport's start|10.0.0.2/32|10.0.0.1|0|stealth
term|ip -4 route replace 0.0.0.0/1 dev tesmora0 *|10.0.0.3/32|10.0.0.1|0|
term|resolvectl dns tesmora0 10.0.0.53|10.0.0.3/32|10.0.0.53|0|
term|wg show tesmora0 dump|10.0.0.3/32|10.0.0.53|1|
CASES
}

# On Stealth the swap restarts the transport for the new peer: undone, the
# transport to the old server runs again and carries the old peer.
@test "a Stealth swap ended after its new transport started runs the old peer through the old server's transport again" {
  [[ -x "${BUILD_DIR:-/nonexistent}/bin/wstunnel" ]] || skip "wstunnel is not built"
  local old_pid pid
  harness_start_nm true
  connect_setup
  stealth_server_setup
  leak_allow tcp "$SERVICE_IP" 8443
  run connect STEALTH_REMOTE="$API_HOST:8443" WSTUNNEL="$U/wstunnel" STEALTH_PREFIX=/stealth
  [ "$output" = "ok iface=tesmora0 engine=userspace" ] || { echo "bring-up: $output" >&2; return 1; }
  old_pid="$(in_client cat "$STATE/wstunnel.pid")"
  in_client ln -sf /usr/local/sbin/failwrap /usr/local/sbin/wg
  META="$(in_client cat "$STATE/iface.meta")"
  leak_reset
  swap_undone term 'wg show tesmora0 dump' 10.0.0.2/32 10.0.0.1 0 stealth
  pid="$(in_client cat "$STATE/wstunnel.pid")"
  [ "$pid" != "$old_pid" ]
  [ "$(readlink "/proc/$pid/exe")" = /var/lib/tesmoravpn/bin/wstunnel ]
  [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" == *" wss://$SERVICE_IP:8443"* ]]
}
