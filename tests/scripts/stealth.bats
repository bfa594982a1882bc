#!/usr/bin/env bats
# Stealth transport control as root in the client namespace: starting,
# replacing and stopping the transport, its pin and kill-switch accept, the
# restart timeline, and WireGuard through our real wstunnel pair.

load harness/harness
bats_require_minimum_version 1.5.0

WSTUNNEL_BUILT="${BUILD_DIR:-/nonexistent}/bin/wstunnel"
FAKE_TRANSPORT="${BUILD_DIR:-/nonexistent}/tests/fake_transport"
BIN=/usr/lib/tesmoravpn/bin/wstunnel
PORT=8443
FORWARD='udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0'

setup() {
  harness_setup
  in_client install -d -m 0755 "$STATE" /usr/lib/tesmoravpn/bin
  # The kill switch of a Stealth tunnel: TCP to the stealth server only.
  library_run "KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH IFACE_NAME=tesmora0 \
    ROUTE_IP=$SERVICE_IP ROUTE_PORT=$PORT STEALTH_REMOTE=$API_HOST:$PORT install_killswitch"
  leak_allow tcp "$SERVICE_IP" "$PORT"
}
teardown() { harness_teardown; }

# Installs a transport program as root's engine at BIN.
use_transport() {
  [[ -x "$1" ]] || skip "$(basename "$1") is not built ($1)"
  in_client install -m 0755 "$(harness_program "$1")" "$BIN"
}

# Something that accepts the transport's TCP on the stealth port.
tcp_listener() {
  in_server bash -c "$PY -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((\"$SERVICE_IP\", $PORT)); s.listen(8); c=[]
while True: c.append(s.accept())' >/dev/null 2>&1 &"
}

# The script variables of a path-adapt run on uplink 1, then BODY.
stealth_run() { # BODY [ARG…]
  local body="$1"
  shift
  library_run "STATE_DIR=$STATE WSTUNNEL_BIN=$BIN STEALTH_PREFIX=/stealth STEALTH_REMOTE=$API_HOST:$PORT
    STEALTH_DIAL= RESOLVED_STEALTH_IP=$SERVICE_IP CHOOSE_IP=$SERVICE_IP NEW_GW=$GW1 NEW_GW_IF=up1 NEW_SRC=$CLIENT_IP1
    $body" "$@"
}

# Pids of our transport in this test's namespace.
transports() {
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == "$BIN client "* ]] && echo "$pid"
  done
  return 0
}

# Ended (a zombie counts: here nobody may reap orphans).
gone() { [[ ! -e "/proc/$1" ]] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

nft_outside() {
  in_client nft list chain inet tesmoravpn_killswitch output |
    sed -n 's/.*ip daddr \([0-9.]*\) \([a-z]*\) dport \([0-9]*\) meta skuid 0 accept comment "tesmora-outside".*/\1 \2 \3/p'
}

@test "restarts leave one transport, one accept and the pin on its address; only ours is ever stopped" {
  use_transport "$FAKE_TRANSPORT"
  tcp_listener
  local i pid
  for i in 1 2 3; do
    # No host route yet: the transport's address gets one.
    run stealth_run 'CHOOSE_IP=; start_wstunnel_pinned; echo "s=$? bound=$STEALTH_BOUND_NOW ip=$CHOOSE_IP"'
    [ "$output" = "s=0 bound=$GW1|up1 ip=$SERVICE_IP" ]
  done
  run transports
  [ "${#lines[@]}" = 1 ]
  pid="${lines[0]}"
  [ "$(in_client cat "$STATE/wstunnel.pid")" = "$pid" ]
  [ "$(nft_outside)" = "$SERVICE_IP tcp $PORT" ]
  [[ "$(in_client ip -4 route show "$SERVICE_IP/32")" == "$SERVICE_IP via $GW1 dev up1"* ]]
  # The command line the scripts give it, in a root-only log.
  [ "$(in_client stat -c '%a %U' "$STATE/wstunnel.log")" = "600 root" ]
  run in_client cat "$STATE/wstunnel.log"
  [ "${lines[0]}" = "$BIN client --tls-sni-override $API_HOST --http-upgrade-path-prefix /stealth -L $FORWARD wss://$SERVICE_IP:$PORT" ]
  [ "${lines[1]}" = connected ]

  # A new lookup answered another address: while the transport is not
  # redialled, the pin and the accept go back to the address it uses, the
  # new route in before the old one goes.
  # Both pins ours, with our route protocol.
  in_client ip route add 198.18.0.11/32 via "$GW1" dev up1 proto 117
  in_client ip route replace "$SERVICE_IP/32" via "$GW2" dev up2 proto 117
  library_run 'allow_outside_ip 198.18.0.11 '"$PORT"' tcp'
  route_monitor_start /tmp/route-events
  run stealth_run 'meta_value() { [[ "$1" == stealth_bound ]] && echo "$NEW_GW|$NEW_GW_IF"; }
    CHOOSE_IP=198.18.0.11; maybe_restart_stealth; echo "ip=$CHOOSE_IP bound=[$STEALTH_BOUND_NOW]"'
  [ "$output" = "ip=$SERVICE_IP bound=[]" ]
  [ "$(transports)" = "$pid" ]
  [ "$(nft_outside)" = "$SERVICE_IP tcp $PORT" ]
  [ -z "$(in_client ip -4 route show 198.18.0.11/32)" ]
  route_monitor_sync /tmp/route-events
  run in_client bash -c 'grep -n "198.18.0.1[01]" /tmp/route-events'
  [[ "${lines[0]}" == *"$SERVICE_IP via $GW1 dev up1"* && "${lines[1]}" == *"Deleted 198.18.0.11 via"* ]] || { echo "$output"; false; }

  # A pid file naming another root process, or a user's look-alike, stops
  # nothing; the file goes.
  in_client bash -c 'sleep 60 >/dev/null 2>&1 & echo $! >/tmp/sleep.pid'
  as_user bash -c "exec -a $BIN $BIN client --http-upgrade-path-prefix /x -L '$FORWARD' wss://$SERVICE_IP:1 >/dev/null 2>&1 & echo \$! >/tmp/user.pid"
  _wait_for 40 in_client test -s /tmp/user.pid
  local other
  for other in /tmp/sleep.pid /tmp/user.pid; do
    in_client cp "$other" "$STATE/wstunnel.pid"
    stealth_run 'stop_wstunnel_pid'
    in_client test ! -e "$STATE/wstunnel.pid"
    in_client bash -c "kill -0 \$(cat $other)"
  done
  [ "$(transports | grep -cx "$pid")" = 1 ]
  in_client bash -c "echo $pid >$STATE/wstunnel.pid"
  stealth_run 'stop_wstunnel_pid'
  gone "$pid"
  in_client test ! -e "$STATE/wstunnel.pid"
}

@test "bad paths and engines others could replace are refused without touching the running transport; one that dies at once leaves none" {
  use_transport "$FAKE_TRANSPORT"
  run stealth_run 'start_wstunnel_pinned; echo "s=$?"'
  [ "$output" = s=0 ]
  local pid log
  pid="$(transports)"
  log="$(in_client cat "$STATE/wstunnel.log")"
  # Engines a user could replace: the file, or a directory above it.
  in_client bash -s -- "$TEST_UID" <<'SH'
set -e
install -d -m 0755 -o "$1" /usr/lib/tesmoravpn/user /usr/lib/tesmoravpn/open
chmod 1777 /usr/lib/tesmoravpn/open
install -d -m 0755 /usr/lib/tesmoravpn/user/bin /usr/lib/tesmoravpn/open/bin
install -m 0755 /usr/lib/tesmoravpn/bin/wstunnel /usr/lib/tesmoravpn/user/bin/wstunnel
install -m 0755 /usr/lib/tesmoravpn/bin/wstunnel /usr/lib/tesmoravpn/open/bin/wstunnel
install -m 0755 -o "$1" /usr/lib/tesmoravpn/bin/wstunnel /usr/lib/tesmoravpn/bin/owned
install -m 0775 /usr/lib/tesmoravpn/bin/wstunnel /usr/lib/tesmoravpn/bin/groupw
SH
  local bad
  while IFS= read -r bad; do
    run stealth_run "$bad; start_wstunnel_pinned; echo \"s=\$?\""
    [ "$output" = s=1 ] || { echo "[$bad] $output"; false; }
    [ "$(transports)" = "$pid" ]
    [ "$(in_client cat "$STATE/wstunnel.pid")" = "$pid" ]
    [ "$(in_client cat "$STATE/wstunnel.log")" = "$log" ]
  done <<'BAD'
STEALTH_PREFIX=/stealth/../etc
STEALTH_PREFIX=stealth
STEALTH_PREFIX=
STEALTH_PREFIX='/a b'
WSTUNNEL_BIN=/usr/lib/tesmoravpn/bin/../bin/wstunnel
WSTUNNEL_BIN=usr/lib/tesmoravpn/bin/wstunnel
WSTUNNEL_BIN=/usr/lib/tesmoravpn/bin/missing
WSTUNNEL_BIN=/usr/lib/tesmoravpn/bin/owned
WSTUNNEL_BIN=/usr/lib/tesmoravpn/bin/groupw
WSTUNNEL_BIN=/usr/lib/tesmoravpn/user/bin/wstunnel
WSTUNNEL_BIN=/usr/lib/tesmoravpn/open/bin/wstunnel
STEALTH_REMOTE= STEALTH_DIAL=
BAD
  # A transport that exits at once: status 1, no pid file, and the one
  # before it was stopped first.
  in_client touch "$BIN.exit"
  run stealth_run 'start_wstunnel_pinned; echo "s=$?"'
  [ "$output" = s=1 ]
  in_client test ! -e "$STATE/wstunnel.pid"
  [ -z "$(transports)" ]
}

@test "restart timeline: one dial per network, one retry after 30 s, then wait; a new network dials again" {
  use_transport "$FAKE_TRANSPORT"
  printf '#!/bin/bash\ncat /run/tesmora-test/clock\n' >"$H/date"
  in_client bash -c 'mkdir -p /run/fakeclock; install -m 0755 /run/tesmora-test/date /run/fakeclock/date'
  echo stealth_bound= >"$H/meta"
  # One sample: the meta file's stealth_bound, the clock, then the run;
  # prints the restart record after it and whether the transport changed.
  sample() { # CLOCK GW IF
    echo "$1" >"$H/clock"
    local before after
    before="$(transports)"
    run stealth_run 'PATH=/run/fakeclock:$PATH
      meta_value() { sed -n "s/^$1=//p" /run/tesmora-test/meta | head -n 1; }
      NEW_GW=$1 NEW_GW_IF=$2; maybe_restart_stealth
      [[ -n "$STEALTH_BOUND_NOW" ]] && echo "stealth_bound=$STEALTH_BOUND_NOW" >/run/tesmora-test/meta
      tr "\n" " " <"$STATE_DIR/stealth-roam"' "$2" "$3"
    after="$(transports)"
    [[ "$before" == "$after" ]] && output+="same" || output+="new"
  }
  local L1="$GW1|up1" L2="$GW2|up2"
  sample 1000 "$GW1" up1
  [ "$output" = "issued=$L1 issued_at=1000 baseline_rx=0 dials=1 new" ]
  sample 1020 "$GW1" up1
  [ "$output" = "issued=$L1 issued_at=1000 baseline_rx=0 dials=1 same" ]
  sample 1030 "$GW1" up1
  [ "$output" = "issued=$L1 issued_at=1030 baseline_rx=0 dials=2 new" ]
  sample 1100 "$GW1" up1
  [ "$output" = "issued=$L1 issued_at=1030 baseline_rx=0 dials=2 same" ]
  sample 1101 "$GW2" up2
  [ "$output" = "issued=$L2 issued_at=1101 baseline_rx=0 dials=1 new" ]
  [ "$(in_client stat -c '%a %U' "$STATE/stealth-roam")" = "600 root" ]
  [ "$(transports | wc -l)" = 1 ]
  # Without Stealth nothing is sampled or started.
  run stealth_run 'STEALTH_REMOTE=; maybe_restart_stealth; echo "[$STEALTH_BOUND_NOW]"'
  [ "$output" = "[]" ]
}

@test "a run cut short leaves records the transport contradicts: its own connection decides, within two dials per network" {
  use_transport "$FAKE_TRANSPORT"
  tcp_listener
  echo "stealth_bound=$GW1|up1" >"$H/meta"
  # One path-adapt sample on uplink 1 with the stealth-roam record given;
  # prints the record after it and whether the transport changed.
  sample() { # ISSUED DIALS
    local before after
    in_client bash -c 'printf "issued=%s\nissued_at=%s\nbaseline_rx=0\ndials=%s\n" "$1" "$(date +%s)" "$2" >"$3/stealth-roam"' \
      _ "$1" "$2" "$STATE"
    before="$(transports)"
    run stealth_run 'meta_value() { sed -n "s/^$1=//p" /run/tesmora-test/meta | head -n 1; }
      maybe_restart_stealth; sed -n "s/^\(issued\|dials\)=//p" "$STATE_DIR/stealth-roam" | tr "\n" " "'
    after="$(transports)"
    if [[ -z "$after" ]]; then output+="none"; elif [[ "$before" == "$after" ]]; then output+="same"; else output+="new"; fi
  }
  connected_from() { in_client ss -H -tn state established dst "$SERVICE_IP" | awk '{ print $3 }' | cut -d: -f1 | sort -u; }
  # A run dialled on uplink 2 and was cut short before it wrote
  # stealth_bound: the record still says uplink 1, the connection leaves
  # from uplink 2's address. Back on uplink 1 it is dialled again.
  in_client ip route replace "$SERVICE_IP/32" via "$GW2" dev up2
  run stealth_run 'NEW_GW=$1 NEW_GW_IF=up2 NEW_SRC=$2; start_wstunnel_pinned; echo "s=$?"' "$GW2" "$CLIENT_IP2"
  [ "$output" = s=0 ]
  _wait_for 100 test "$(connected_from)" = "$CLIENT_IP2"
  in_client ip route replace "$SERVICE_IP/32" via "$GW1" dev up1
  sample "$GW2|up2" 1
  [ "$output" = "$GW1|up1 1 new" ]
  _wait_for 100 test "$(connected_from)" = "$CLIENT_IP1"
  # On uplink 1 and dialled there seconds ago: left alone.
  sample "$GW1|up1" 1
  [ "$output" = "$GW1|up1 1 same" ]
  # A run counted a dial here and was cut short before it started one: no
  # transport runs, so the second dial goes out at once; a third never.
  run stealth_run 'stop_wstunnel_pid'
  sample "$GW1|up1" 1
  [ "$output" = "$GW1|up1 2 new" ]
  run stealth_run 'stop_wstunnel_pid'
  sample "$GW1|up1" 2
  [ "$output" = "$GW1|up1 2 none" ]
}

# Our wstunnel server beside the server's WireGuard, and wireguard-go in
# the client dialling the transport's local end.
stealth_pair() {
  use_transport "$WSTUNNEL_BUILT"
  in_server bash -c '"$1" server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /stealth \
    --restrict-to 127.0.0.1:51820 "wss://$2:$3" >>/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &' \
    _ "$WSTUNNEL_BUILT" "$SERVICE_IP" "$PORT"
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server.log"
  in_client bash -c 'wireguard-go -f tesmora0 >/tmp/wg.log 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/tesmora0.sock
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  in_client wg set tesmora0 private-key /run/tesmora-test/keys/client.priv \
    peer "$SERVER_PUBLIC" endpoint 127.0.0.1:41820 allowed-ips 10.0.0.0/24
  in_client ip addr add "$WG_CLIENT_ADDR/24" dev tesmora0
  in_client ip link set tesmora0 up
}

@test "WireGuard shakes hands through our wstunnel pair started by the scripts, with nothing leaked" {
  stealth_pair
  leak_reset

  local round
  for round in 1 2; do
    run stealth_run 'start_wstunnel_pinned; echo "s=$? ip=$CHOOSE_IP"'
    [ "$output" = "s=0 ip=$SERVICE_IP" ] || { in_client cat "$STATE/wstunnel.log"; false; }
    run in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
    [ "$status" -eq 0 ] || { in_client cat "$STATE/wstunnel.log"; cat "$H/wstunnel-server.log"; false; }
    [ "$(transports | wc -l)" = 1 ]
    [ "$(nft_outside)" = "$SERVICE_IP tcp $PORT" ]
  done
  run in_client wg show tesmora0 latest-handshakes
  [[ "$output" =~ [[:space:]][1-9][0-9]+$ ]]
  assert_no_leak
}

# One datagram "probe" from a socket of UID (python, as that user) to the
# transport's local end.
probe_transport() { # UID
  in_client setpriv --reuid="$1" --regid="$1" --clear-groups -- "$PY" -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try: s.sendto(b"probe", ("127.0.0.1", 41820))
except OSError: pass'
}

# The probes the server's side of the transport handed to WireGuard's port.
carried() { in_server nft list counter inet carried probes | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

@test "only root's engine reaches the transport's local port: another user's datagrams are not carried (nftables, then iptables)" {
  stealth_pair
  in_server nft -f - <<'NFT'
table inet carried {
  counter probes { }
  chain out { type filter hook output priority 0; oifname "lo" udp dport 51820 @th,64,40 0x70726f6265 counter name probes; }
}
NFT
  in_client bash -c 'mkdir -p /run/nonft; for f in /usr/sbin/*; do [[ "${f##*/}" == nft ]] || ln -sf "$f" /run/nonft/; done'
  local road path want=0 i
  for road in nftables iptables; do
    path=""
    if [[ "$road" == iptables ]]; then
      path="PATH=/run/nonft:/usr/local/sbin:/usr/bin;"
      library_run "KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH cleanup_killswitch"
      library_run "$path KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH IFACE_NAME=tesmora0 \
        ROUTE_IP=$SERVICE_IP ROUTE_PORT=$PORT STEALTH_REMOTE=$API_HOST:$PORT install_killswitch"
      in_client iptables -C TESMORAVPN_KILLSWITCH -d 127.0.0.1 -o lo -p udp --dport 41820 -m owner \
        --uid-owner 1-4294967294 -m comment --comment tesmora-transport -j DROP
      run in_client nft list table inet tesmoravpn_killswitch
      [ "$status" -ne 0 ]
    fi
    run stealth_run "$path start_wstunnel_pinned; echo \"s=\$?\""
    [ "$output" = s=0 ] || { in_client cat "$STATE/wstunnel.log"; false; }
    in_client ping -c 1 -W 30 "$WG_SERVER_ADDR" >/dev/null
    leak_reset
    # Nobody and the desktop user: nothing of theirs is carried.
    for i in 1 2 3 4 5 6; do
      probe_transport 65534
      probe_transport "$TEST_UID"
    done
    # Root's own probe, sent after them over the same connection, is
    # carried: once it is counted, theirs would have been too.
    probe_transport 0
    want=$((want + 1))
    _wait_for 200 test "$(carried)" -ge "$want" || { echo "root's probe was not carried ($road)" >&2; false; }
    [ "$(carried)" = "$want" ] || { echo "$road: $(carried) probes carried, $want were root's" >&2; false; }
    # The engine's traffic still flows, and answers reach it again.
    run in_client ping -c 2 -W 30 "$WG_SERVER_ADDR"
    [ "$status" -eq 0 ] || { echo "$road: $output" >&2; false; }
    assert_no_leak
  done
  library_run "$path KILLSWITCH_TABLE=tesmoravpn_killswitch KILLSWITCH_CHAIN=TESMORAVPN_KILLSWITCH cleanup_killswitch"
  run in_client bash -c 'nft list ruleset; iptables-save'
  [[ "$output" != *tesmora-transport* ]]
}
