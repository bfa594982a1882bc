#!/usr/bin/env bats
# The connect command as the desktop user, through the pkexec stand-in and
# the real bring-up, in the test namespaces.

load harness/harness
bats_require_minimum_version 1.5.0

USER_STATE=""
WG_NAME=wg.tesmora.test

setup() {
  harness_setup
  CONNECT_DRIVER="${CONNECT_DRIVER:-$(dirname "$SCRIPT_RENDER")/connect_driver}"
  [[ -x "$CONNECT_DRIVER" ]] || { echo "connect_driver is not built" >&2; return 1; }
  # The application directory: the driver and the shipped engine, root-owned.
  mkdir -p "$H/app/bin"
  cp "$CONNECT_DRIVER" "$H/app/connect_driver"
  cp "$(command -v wireguard-go)" "$H/app/bin/wireguard-go"
  chmod 0755 "$H/app" "$H/app/bin" "$H/app/connect_driver" "$H/app/bin/wireguard-go"
  USER_STATE="/home/$TEST_USER/.tesmoravpn"
  # The server by name, as the service hands it out, and the IP-echo host
  # for the bring-up's egress check (the resolver stand-in resolves nothing).
  # shellcheck disable=SC2016
  in_client bash -c 'printf "%s %s\n%s %s\n" "$1" "$2" "$3" "$4" >>/etc/hosts' _ \
    "$SERVER_IP" "$WG_NAME" "$SERVICE_IP" "$IP_ECHO_HOST"
  request >"$H/request.json"
}
teardown() { harness_teardown; }

request() { # [PEER_ID]
  "$PY" -c 'import json,sys
print(json.dumps({"private_key": sys.argv[1], "address": "10.0.0.2", "dns": "10.0.0.1",
  "server_public_key": sys.argv[2], "endpoint": sys.argv[3], "allowed_ips": [], "peer_id": sys.argv[4]}))' \
    "$CLIENT_PRIVATE" "$SERVER_PUBLIC" "$WG_NAME:$WG_PORT" "${1:-peer-e2e}"
}

connect_as_user() { # [COUNT] < request
  as_user /run/tesmora-test/app/connect_driver /run/tesmora-test/app "$@"
}

needs_bringup() {
  if "$SCRIPT_RENDER" sample bringup.sh | grep -q 'The tunnel steps are not in this build'; then
    skip "this build's bring-up script stops before the tunnel steps"
  fi
}

@test "a connect brings the tunnel up and leaves its files with their modes" {
  needs_bringup
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  run connect_as_user <"$H/request.json"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = '{"success":true,"message":"WireGuard connected","mode":"wireguard","peer_id":"peer-e2e"}' ]
  [ "${lines[1]}" = "watcher_armed=true" ]
  in_client ip link show tesmora0
  leak_reset
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
  assert_no_leak
  run in_client stat -c '%n %a %U' "$USER_STATE" "$USER_STATE/wg.conf" "$USER_STATE/bringup.sh" \
    "$USER_STATE/last-config.json"
  [ "${lines[0]}" = "$USER_STATE 700 $TEST_USER" ]
  [ "${lines[1]}" = "$USER_STATE/wg.conf 600 $TEST_USER" ]
  [ "${lines[2]}" = "$USER_STATE/bringup.sh 700 $TEST_USER" ]
  [ "${lines[3]}" = "$USER_STATE/last-config.json 600 $TEST_USER" ]
  [ "$(in_client cat "$USER_STATE/peer_id")" = "peer-e2e" ]
  [ "$(in_client cat "$USER_STATE/reconnect-wanted")" = "1" ]
  in_client grep -qx '# address 10.0.0.2/32' "$USER_STATE/tesmora.conf"
  # The engine that runs as root is a root-owned copy, not the application's file.
  run in_client stat -c '%U %a' /var/lib/tesmoravpn/bin/wireguard-go
  [ "$output" = "root 755" ]
}

@test "two connects at once both come up, one after the other, and the tunnel stays up" {
  needs_bringup
  run connect_as_user 2 <"$H/request.json"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = '{"success":true,"message":"WireGuard connected","mode":"wireguard","peer_id":"peer-e2e"}' ]
  [ "${lines[1]}" = "${lines[0]}" ]
  [ "$(standin_calls pkexec | wc -l)" -eq 2 ]
  in_client ip link show tesmora0
  in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
}

@test "a dismissed prompt leaves the saved configuration and the reconnect wish alone" {
  as_user mkdir -m 0700 "$USER_STATE"
  # shellcheck disable=SC2016
  request peer-live | as_user bash -c 'umask 077; cat >"$1"' _ "$USER_STATE/last-config.json"
  before="$(in_client sha256sum "$USER_STATE/last-config.json")"
  touch "$H/standin/pkexec.dismiss"
  run connect_as_user <"$H/request.json"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = '{"success":false,"message":"privilege operation failed: Error executing command as another user: Request dismissed\n","mode":"wireguard","peer_id":"peer-e2e"}' ]
  [ "${lines[1]}" = "watcher_armed=false" ]
  [ "$(in_client sha256sum "$USER_STATE/last-config.json")" = "$before" ]
  run ! in_client test -e "$USER_STATE/reconnect-wanted"
  run ! in_client ip link show tesmora0
  # The runtime files of the attempt are there, private.
  [ "$(in_client stat -c '%a' "$USER_STATE/wg.conf")" = 600 ]
}

@test "a request the checks refuse never prompts" {
  request "peer-e2e
injected" >"$H/bad.json"
  run connect_as_user <"$H/bad.json"
  echo "$output"
  [ "${lines[0]}" = '{"success":false,"message":"peer id contains a control character","mode":"wireguard","peer_id":"peer-e2e\ninjected"}' ]
  [ -z "$(standin_calls pkexec)" ]
  run ! in_client test -e "$USER_STATE/wg.conf"
}
