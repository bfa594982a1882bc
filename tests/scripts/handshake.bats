#!/usr/bin/env bats
# The handshake publisher as root in the client namespace, over a real
# userspace WireGuard tunnel to the server: the published value, its
# file, one publisher per directory, its end, and the reads without wg.

load harness/harness
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  in_client install -d -m 0755 "$STATE"
}
teardown() { harness_teardown; }

# wireguard-go as tesmora0 with the server and a second, silent peer; one
# handshake with the server.
two_peer_tunnel() {
  in_client bash -c 'wireguard-go -f tesmora0 >/tmp/wg.log 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/tesmora0.sock
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  OTHER_PUBLIC="$(wg genkey | wg pubkey)"
  in_client wg set tesmora0 private-key /run/tesmora-test/keys/client.priv \
    peer "$SERVER_PUBLIC" endpoint "$SERVER_IP:$WG_PORT" allowed-ips 10.0.0.0/24 \
    peer "$OTHER_PUBLIC" endpoint 192.0.2.1:51820 allowed-ips 10.9.9.9/32
  in_client ip addr add "$WG_CLIENT_ADDR/24" dev tesmora0
  in_client ip link set tesmora0 up
  in_client ping -c 2 -W 30 "$WG_SERVER_ADDR" >/dev/null
  in_client bash -c "echo tesmora0 >'$STATE/iface'"
}

newest_handshake() {
  in_client wg show tesmora0 latest-handshakes | awk '$2 > m { m = $2 } END { print m + 0 }'
}

later_than() { (($(date +%s) > $1)); }

# Publisher processes of this test's namespace for DIR.
publishers() {
  local pid n=0
  for pid in $(ip netns pids "$CLIENT_NS"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "/var/lib/tesmoravpn/handshake.sh $1 \$" && n=$((n + 1))
  done
  echo "$n"
}
no_publisher() { [[ "$(publishers "$1")" == 0 ]]; }

# A PATH without wg.
hide_wg() {
  in_client bash -c 'mkdir -p /run/nowg; for f in /usr/sbin/* /usr/bin/* /usr/local/sbin/*; do [[ "${f##*/}" == wg ]] || ln -sf "$f" /run/nowg/; done'
}

@test "publishes the newer of two peers' handshakes, user-owned 0600, one publisher, gone with the tunnel" {
  two_peer_tunnel
  local want
  want="$(newest_handshake)"
  [ "$want" -gt 0 ]
  run library_run 'start_handshake_publisher "$1"; start_handshake_publisher "$1"; echo done' "$STATE"
  [ "$output" = done ]
  [ "$(in_client cat "$STATE/handshake")" = "$want" ]
  [ "$(in_client stat -c '%a %u %F' "$STATE/handshake")" = "600 $TEST_UID regular file" ]
  [ "$(in_client stat -c '%a %U %F' /var/lib/tesmoravpn/handshake.sh)" = "755 root regular file" ]
  _wait_for 60 in_client test -s "$STATE/handshake.pid"
  [ "$(publishers "$STATE")" = 1 ]
  # The desktop user reads it; nobody else can.
  run as_user cat "$STATE/handshake"
  [ "$output" = "$want" ]

  # A link planted in place of the file is replaced, never written through.
  in_client bash -c "echo keep >/root/target; ln -sfn /root/target '$STATE/handshake'"
  # (Replaced: the link goes first, the file comes a moment later.)
  _wait_for 80 in_client bash -c '[[ -f "$1" && ! -L "$1" ]]' _ "$STATE/handshake"
  [ "$(in_client cat /root/target)" = keep ]
  [ "$(in_client cat "$STATE/handshake")" = "$want" ]

  # Started again it stays one; stopped it is gone with its files.
  library_run 'start_handshake_publisher "$1"' "$STATE"
  [ "$(publishers "$STATE")" = 1 ]
  library_run 'stop_handshake_publisher "$1"' "$STATE"
  [ "$(publishers "$STATE")" = 0 ]
  run in_client ls -A "$STATE"
  [ "$output" = $'handshake.lock\niface' ]

  # Without iface the publisher removes its files and ends by itself,
  # the guard's word on a tunnel without its kill switch included.
  library_run 'start_handshake_publisher "$1"' "$STATE"
  _wait_for 60 in_client test -s "$STATE/handshake.pid"
  _wait_for 300 in_client test -s "$STATE/guard"
  in_client rm "$STATE/iface"
  _wait_for 100 no_publisher "$STATE"
  [ "$(publishers "$STATE")" = 0 ]
  run in_client ls -A "$STATE"
  [ "$output" = handshake.lock ] || { echo "left: $output" >&2; false; }
}

@test "bad state directories publish nothing and start nothing" {
  local dir
  in_client bash -s -- "$TEST_UID" <<'SH'
set -e
for d in /var/lib/tesmoravpn/state/0 /var/lib/tesmoravpn/state/99999 /var/lib/tesmoravpn/other/"$1" /tmp/state/"$1"; do
  mkdir -p "$d"; echo tesmora0 >"$d/iface"
done
mkdir -p /var/lib/tesmoravpn/real; echo tesmora0 >/var/lib/tesmoravpn/real/iface
rm -rf "/var/lib/tesmoravpn/state/$1"; ln -s /var/lib/tesmoravpn/real "/var/lib/tesmoravpn/state/$1"
SH
  for dir in /var/lib/tesmoravpn/state/0 /var/lib/tesmoravpn/state/99999 "/var/lib/tesmoravpn/other/$TEST_UID" \
    "/tmp/state/$TEST_UID" "/var/lib/tesmoravpn/state/$TEST_UID" "/var/lib/tesmoravpn/state/$TEST_UID/" \
    "/var/lib/tesmoravpn/state/../state/$TEST_UID" ""; do
    library_run 'start_handshake_publisher "$1"' "$dir"
  done
  sleep 0.3
  run in_client bash -c 'find /var/lib/tesmoravpn /tmp/state -name "handshake*"'
  [ -z "$output" ]
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    if grep -q handshake.sh "/proc/$pid/cmdline" 2>/dev/null; then false; fi
  done
}

@test "without wg the engine's control socket gives the same time, and no key is ever printed" {
  two_peer_tunnel
  hide_wg
  local want
  want="$(newest_handshake)"
  run library_run 'PATH=/run/nowg; command -v wg || echo no-wg; handshake_newest_to v "$(handshake_dump)"; echo "$v"
    handshake_uapi_dump'
  [ "${lines[0]}" = no-wg ]
  [ "${lines[1]}" = "$want" ]
  # The dump's shape: the interface, then one line per peer.
  [ "${#lines[@]}" = 5 ]
  [[ "${lines[3]}" == *$'\t'"$want"$'\t'* || "${lines[4]}" == *$'\t'"$want"$'\t'* ]]
  local key
  for key in "$CLIENT_PRIVATE" "$CLIENT_PUBLIC" "$SERVER_PUBLIC" "$OTHER_PUBLIC"; do
    [[ "$output" != *"$key"* ]]
    [[ "$output" != *"$(printf '%s' "$key" | base64 -d | od -An -tx1 | tr -d ' \n')"* ]]
  done
  # The publisher's own step works the same way.
  run library_run 'PATH=/run/nowg; publish_watcher_once "$1" "$2"; cat "$1/handshake"' "$STATE" "$TEST_UID"
  [ "$output" = "$want" ]
  # No engine: the read fails rather than publish a zero.
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == "wireguard-go -f tesmora0 " ]] && kill "$pid"
  done
  in_client rm -f /run/wireguard/tesmora0.sock
  run library_run 'PATH=/run/nowg; handshake_dump || echo failed'
  [ "$output" = failed ]
}

@test "a failing dump keeps the published value and logs once until a publication succeeds" {
  two_peer_tunnel
  in_client bash -c 'mkdir -p /run/badwg; printf "#!/bin/bash\nexit 1\n" >/run/badwg/wg; chmod 755 /run/badwg/wg'
  local want
  want="$(newest_handshake)"
  run library_run 'publish_watcher_once "$1" "$2"
    PATH=/run/badwg:$PATH
    publish_watcher_once "$1" "$2"; publish_watcher_once "$1" "$2"; publish_watcher_once "$1" "$2"
    cat "$1/handshake"' "$STATE" "$TEST_UID"
  [ "$output" = "$want" ]
  run cat "$H/standin/syslog"
  [ "$output" = "tesmoravpn-handshake: could not read the handshake" ]
  # Publishing again clears the memory: the next failure is logged anew.
  library_run 'PATH=/run/badwg:$PATH; publish_watcher_once "$1" "$2"; PATH=${PATH#/run/badwg:}
    publish_watcher_once "$1" "$2"; PATH=/run/badwg:$PATH; publish_watcher_once "$1" "$2"' "$STATE" "$TEST_UID"
  [ "$(grep -c 'could not read the handshake' "$H/standin/syslog")" = 3 ]
}

@test "a quiet tunnel's file stays as it is; a new handshake or a changed file is published again" {
  two_peer_tunnel
  local want inode
  want="$(newest_handshake)"
  library_run 'publish_watcher_once "$1" "$2"' "$STATE" "$TEST_UID"
  inode="$(in_client stat -c %i "$STATE/handshake")"
  library_run 'publish_watcher_once "$1" "$2"; publish_watcher_once "$1" "$2"' "$STATE" "$TEST_UID"
  [ "$(in_client stat -c %i "$STATE/handshake")" = "$inode" ]
  # The user's own file says something else: the time is published anew.
  in_client bash -c "echo 12 >'$STATE/handshake'"
  library_run 'publish_watcher_once "$1" "$2"' "$STATE" "$TEST_UID"
  [ "$(in_client cat "$STATE/handshake")" = "$want" ]
  [ "$(in_client stat -c '%a %u' "$STATE/handshake")" = "600 $TEST_UID" ]
  # A new handshake (the peer set again, a second later) replaces the file.
  _wait_for 300 later_than "$want"
  in_client wg set tesmora0 peer "$SERVER_PUBLIC" remove
  in_client wg set tesmora0 peer "$SERVER_PUBLIC" endpoint "$SERVER_IP:$WG_PORT" allowed-ips 10.0.0.0/24
  in_client ping -c 2 -W 30 "$WG_SERVER_ADDR" >/dev/null
  local newer
  newer="$(newest_handshake)"
  [ "$newer" -gt "$want" ]
  library_run 'publish_watcher_once "$1" "$2"' "$STATE" "$TEST_UID"
  [ "$(in_client cat "$STATE/handshake")" = "$newer" ]
}

# The tunnel's protection as the bring-up leaves it: the kill switch with
# local network access, its address drops, the halves and the blackholes.
guarded_tunnel() {
  two_peer_tunnel
  run library_run "ALLOW_LAN=1 ADDR=$WG_CLIENT_ADDR/24 ROUTE_IP=\$1 ROUTE_PORT=$WG_PORT STEALTH_REMOTE= IFACE_NAME=tesmora0 install_killswitch final; echo s=\$?" "$SERVER_IP"
  [ "$output" = s=0 ]
  in_client ip -batch - <<'R'
route add 0.0.0.0/1 dev tesmora0
route add 128.0.0.0/1 dev tesmora0
route add blackhole default metric 1
R
  in_client ip -6 route add blackhole default metric 1
}
guard_whole() { [ "$(library_run 'guard_firewall_ok; echo s=$?')" = s=0 ]; }

@test "root's publisher puts back each piece of the kill switch the moment nft's monitor reports it gone, without the helper; a reload burst is no loss" {
  local cmd
  guarded_tunnel
  # No helper: only the publisher's own put-back can bring it back.
  in_client rm -f /var/lib/tesmoravpn/path-adapt.sh
  library_run 'start_handshake_publisher "$1"' "$STATE"
  _wait_for 60 in_client test -s "$STATE/handshake.pid"
  for cmd in 'nft delete table inet tesmoravpn_killswitch' 'nft delete chain inet tesmoravpn_killswitch forward' \
    'nft delete table arp tesmoravpn_killswitch' 'nft delete chain inet tesmoravpn_killswitch preraw' \
    'nft flush chain inet tesmoravpn_killswitch output'; do
    in_client bash -c "$cmd"
    _wait_for 100 guard_whole || { echo "not put back: $cmd" >&2; return 1; }
  done
  # Twenty reloads in a row: put back after each, and never "lost".
  in_client bash -c 'for i in $(seq 20); do nft delete table inet tesmoravpn_killswitch; sleep 0.05; done' 2>/dev/null
  _wait_for 100 guard_whole
  run in_client cat "$STATE/guard"
  [ "$status" -ne 0 ] || { echo "the guard said: $output" >&2; return 1; }
  library_run 'stop_handshake_publisher "$1"' "$STATE"
}

# The pid of the publisher's in-process helper: its child running python3
# with libnftables.
guard_helper_pid() {
  in_client bash -c 'for p in /proc/[0-9]*; do
      { read -r line <"$p/stat"; } 2>/dev/null || continue
      read -ra f <<<"${line##*) }"
      [[ "${f[1]}" == "$1" ]] && tr "\0\n" "  " <"$p/cmdline" | grep -q "^python3 -I -S -c .*libnftables" && echo "${p#/proc/}"
    done; :' _ "$1"
}

@test "the publisher puts back a deleted table when its in-process helper ended, and where it cannot start at all" {
  local how pub helper
  guarded_tunnel
  in_client rm -f /var/lib/tesmoravpn/path-adapt.sh
  for how in killed unstartable; do
    if [[ "$how" == unstartable ]]; then
      # python3 there, but it cannot run the helper.
      in_client bash -c 'printf "#!/bin/sh\nexit 1\n" >/run/nohelper; chmod 755 /run/nohelper; mount --bind /run/nohelper /usr/bin/python3'
    fi
    library_run 'start_handshake_publisher "$1"' "$STATE"
    _wait_for 60 in_client test -s "$STATE/handshake.pid"
    pub="$(in_client cat "$STATE/handshake.pid")"
    # Past its first looks: the helper is up, or has given up starting.
    _wait_for 100 guard_whole
    sleep 0.5
    helper="$(guard_helper_pid "$pub")"
    if [[ "$how" == killed ]]; then
      [[ "$helper" =~ ^[0-9]+$ ]] || { echo "no helper beside the publisher" >&2; return 1; }
      in_client kill -KILL "$helper"
    else
      [ -z "$helper" ]
    fi
    in_client nft delete table inet tesmoravpn_killswitch
    _wait_for 100 guard_whole || { echo "$how: not put back" >&2; return 1; }
    in_client nft delete table arp tesmoravpn_killswitch
    _wait_for 100 guard_whole || { echo "$how: ARP table not put back" >&2; return 1; }
    run in_client cat "$STATE/guard"
    [ "$status" -ne 0 ] || { echo "$how: the guard said: $output" >&2; return 1; }
    library_run 'stop_handshake_publisher "$1"' "$STATE"
  done
}
