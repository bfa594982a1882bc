#!/usr/bin/env bats
# Our wstunnel pair across the harness: the client side in the client's
# namespaces, the server side beside the server's wireguard-go. WireGuard
# shakes hands through it, and nothing but the transport's TCP leaves the
# client.

# The single-quoted programs run inside the namespaces and expand there.
# shellcheck disable=SC2016
load harness/harness
bats_require_minimum_version 1.5.0

WSTUNNEL="${WSTUNNEL_BIN:-$(dirname "${SCRIPT_RENDER:-/nonexistent/x}")/../bin/wstunnel}"
FORWARD='udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0'

setup() {
  [[ -x "$WSTUNNEL" ]] || skip "wstunnel is not built ($WSTUNNEL)"
  harness_setup
  WSTUNNEL_INSIDE="$(harness_program "$WSTUNNEL")"
}
teardown() { harness_teardown; }

# The server side on the server's address, port 443; prints its pid.
start_server() {
  in_server bash -c '"$1" server --tls-certificate /run/tesmora-test/pki/server.crt \
    --tls-private-key /run/tesmora-test/pki/server.key --restrict-http-upgrade-path-prefix /stealth \
    --restrict-to 127.0.0.1:51820 "wss://$2:443" >>/run/tesmora-test/wstunnel-server.log 2>&1 </dev/null &
    echo $!' _ "$WSTUNNEL_INSIDE" "$SERVER_IP"
}

# The client side exactly as the root scripts start it; prints its pid.
start_client() { # SNI
  in_client bash -c '"$1" client --tls-sni-override "$2" --http-upgrade-path-prefix /stealth -L "$3" "wss://$4:443" \
    >/run/tesmora-test/wstunnel-client.log 2>&1 </dev/null &
    echo $!' _ "$WSTUNNEL_INSIDE" "$1" "$FORWARD" "$SERVER_IP"
}

# wireguard-go in the client with the stealth transport as its endpoint.
start_wireguard() {
  in_client bash -c 'wireguard-go -f wgc0 >/tmp/wgc0.log 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/wgc0.sock
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  in_client wg set wgc0 private-key /run/tesmora-test/keys/client.priv \
    peer "$SERVER_PUBLIC" endpoint 127.0.0.1:41820 allowed-ips 10.0.0.0/24
  in_client ip addr add "$WG_CLIENT_ADDR/24" dev wgc0
  in_client ip link set wgc0 up
}

client_log() { cat "$H/wstunnel-client.log"; }
connections() { grep -c "connected to" "$H/wstunnel-client.log"; }
connected_twice() { [ "$(connections)" -ge 2 ]; }

@test "WireGuard shakes hands through the pair, and only the transport leaves the client" {
  start_server >/dev/null
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server.log"
  leak_allow tcp "$SERVER_IP" 443
  leak_reset
  local pid
  pid="$(start_client "$API_HOST")"
  _wait_for 100 grep -q "connected to $SERVER_IP:443" "$H/wstunnel-client.log" || { client_log; false; }
  # What the scripts' actual_wstunnel_ip reads: the process's TCP peer.
  run in_client ss -H -tnp
  [[ "$(grep -F "pid=$pid," <<<"$output")" == *" $SERVER_IP:443 "* ]] || { echo "$output"; false; }
  start_wireguard
  run in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
  [ "$status" -eq 0 ] || { client_log; cat "$H/wstunnel-server.log"; false; }
  run in_client wg show wgc0 latest-handshakes
  [[ "$output" =~ [[:space:]][1-9][0-9]+$ ]]
  run in_client ping -c 3 -i 0.2 -s 1200 -W 10 "$WG_SERVER_ADDR"
  [ "$status" -eq 0 ]
  assert_no_leak
  grep -q "tunnel $CLIENT_IP1 -> 127.0.0.1:51820 open" "$H/wstunnel-server.log"
  # The log never holds the token.
  run grep -c 'bearer\|eyJ' "$H/wstunnel-client.log" "$H/wstunnel-server.log"
  [[ "$output" != *:[1-9]* ]]
}

@test "the client redials a restarted server and WireGuard carries on; a wrong name is refused" {
  local server
  server="$(start_server)"
  _wait_for 100 grep -q "listening on" "$H/wstunnel-server.log"
  leak_allow tcp "$SERVER_IP" 443
  leak_reset
  local client
  client="$(start_client "$API_HOST")"
  _wait_for 100 grep -q "connected to" "$H/wstunnel-client.log"
  start_wireguard
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"

  in_server kill -TERM "$server"
  _wait_for 100 grep -q "disconnected from" "$H/wstunnel-client.log" || { client_log; false; }
  start_server >/dev/null
  _wait_for 400 connected_twice || { client_log; false; }
  run in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
  [ "$status" -eq 0 ] || { client_log; false; }
  assert_no_leak

  # The certificate names the API host, not this one: no upgrade is sent.
  local before
  before="$(grep -c "tunnel .* open" "$H/wstunnel-server.log")"
  in_client kill -TERM "$client"
  _wait_for 40 grep -q "stopped" "$H/wstunnel-client.log"
  start_client wrong.example >/dev/null
  _wait_for 100 grep -q "dial failed: TLS" "$H/wstunnel-client.log" || { client_log; false; }
  [ "$(grep -c "tunnel .* open" "$H/wstunnel-server.log")" = "$before" ]
}
