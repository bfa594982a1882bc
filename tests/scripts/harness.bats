#!/usr/bin/env bats
# The harness itself: the world each root-side test runs in.

load harness/harness
bats_require_minimum_version 1.5.0

setup() { harness_setup; }
teardown() { harness_teardown; }

@test "wireguard-go client and server shake hands through the router" {
  in_client bash -c 'wireguard-go -f wgc0 >/tmp/wgc0.log 2>&1 &'
  _wait_for 100 in_client test -S /run/wireguard/wgc0.sock
  printf '%s\n' "$CLIENT_PRIVATE" >"$H/keys/client.priv"
  in_client wg set wgc0 private-key /run/tesmora-test/keys/client.priv \
    peer "$SERVER_PUBLIC" endpoint "$SERVER_IP:$WG_PORT" allowed-ips 10.0.0.0/24
  in_client ip addr add "$WG_CLIENT_ADDR/24" dev wgc0
  in_client ip link set wgc0 up
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_reset
  run in_client ping -c 1 -W 30 "$WG_SERVER_ADDR"
  [ "$status" -eq 0 ]
  run in_client wg show wgc0 latest-handshakes
  [[ "$output" =~ [[:space:]][1-9][0-9]+$ ]]
  assert_no_leak
  # The tunnel's resolver answers through the tunnel.
  run in_client dig +time=10 +tries=1 "@$WG_SERVER_ADDR" "$DNS_TEST_NAME" A
  [[ "$output" == *"status: NXDOMAIN"* ]]
  run in_client dig +time=10 +tries=1 +short "@$WG_SERVER_ADDR" "$API_HOST" A
  [ "$output" = "$SERVICE_IP" ]
  assert_no_leak
}

@test "the leak detector counts a packet sent outside the tunnel" {
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  leak_reset
  [ "$(leak_count)" = 0 ]
  in_client ping -c 1 -W 20 "$SERVER_IP"
  [ "$(leak_count)" -ge 1 ]
  run assert_no_leak
  [ "$status" -ne 0 ]
}

@test "the service answers over HTTPS with the test CA, and scripted routes" {
  run in_client curl -fsS "https://$API_HOST/api/v1/wg/peers" --resolve "$API_HOST:443:$SERVICE_IP"
  [ "$status" -eq 0 ]
  [ "$output" = '{"peers": []}' ]
  local echo_host
  echo_host="$(_deployment ip_echo_urls 0)"
  run in_client curl -fsS "$echo_host"
  [ "$output" = "$CLIENT_IP1" ]
  service_route GET /api/v1/wg/peers/abc 503 '{"error":"busy"}'
  run in_client curl -sS -o /dev/null -w '%{http_code}' "https://$API_HOST/api/v1/wg/peers/abc"
  [ "$output" = 503 ]
  service_requests | grep -q '"path": "/api/v1/wg/peers/abc"'
  # Untrusted elsewhere: the host's own CA bundle is not used inside.
  run in_client curl -fsS --cacert /dev/null "https://$API_HOST/"
  [ "$status" -ne 0 ]
}

@test "the test user exists for getent, id and real sudo -n" {
  run in_client getent passwd "$TEST_UID"
  [[ "$output" == "$TEST_USER:"* ]]
  run in_client id -u "$TEST_USER"
  [ "$output" = "$TEST_UID" ]
  # No rights of its own: sudo -n refuses without a prompt.
  run user_sudo /bin/true
  [ "$status" -ne 0 ]
  [[ "$output" == *"password is required"* ]]
  # A drop-in like the bring-up's grants exactly the named helper.
  printf '#!/bin/bash\necho "ran as $(id -u) for $SUDO_USER"\n' >"$H/helper.sh"
  in_client install -m 0755 /run/tesmora-test/helper.sh /var/lib/tesmoravpn/teardown.sh
  in_client bash -c 'printf "%s ALL=(root) NOPASSWD: /var/lib/tesmoravpn/teardown.sh\n" "$1" >/etc/sudoers.d/tesmoravpn-soft; chmod 440 /etc/sudoers.d/tesmoravpn-soft' _ "$TEST_USER"
  run user_sudo /var/lib/tesmoravpn/teardown.sh
  [ "$status" -eq 0 ]
  [ "$output" = "ran as 0 for $TEST_USER" ]
  # The host's sudoers.d is untouched.
  [ ! -e /etc/sudoers.d/tesmoravpn-soft ]
}

@test "pkexec stand-in: root with PKEXEC_UID and polkit's environment, or a dismissed prompt" {
  printf 'echo "uid=$(id -u) pkexec_uid=$PKEXEC_UID sudo_user=${SUDO_USER:-} path=$PATH"\n' >"$H/probe.sh"
  run as_pkexec_script "$H/probe.sh"
  [ "$status" -eq 0 ]
  [ "$output" = "uid=0 pkexec_uid=$TEST_UID sudo_user= path=$INNER_PATH" ]
  touch "$H/standin/pkexec.dismiss"
  run as_pkexec_script "$H/probe.sh"
  [ "$status" -eq 126 ]
  # Plain root, as a test runs a rendered script directly.
  run as_root_script "$H/probe.sh"
  [ "$output" = "uid=0 pkexec_uid= sudo_user= path=$INNER_PATH" ]
}

@test "stand-ins keep per-link state and record their calls" {
  in_client resolvectl default-route up1 false
  run in_client resolvectl status up1
  [[ "$output" == *"-DefaultRoute"* ]]
  in_client nmcli device reapply up1
  run in_client resolvectl status up1
  [[ "$output" == *"+DefaultRoute"* ]]
  run in_client nmcli -g IP4.GATEWAY device show up2
  [ "$output" = "$GW2" ]
  standin_fail resolvectl-dns
  run in_client resolvectl dns up1 10.0.0.1
  [ "$status" -ne 0 ]
  [ "$(standin_calls resolvectl | tail -n 1)" = "dns up1 10.0.0.1" ]
  in_client logger -t tesmoravpn-handshake -- handshake stale
  [ "$(cat "$H/standin/syslog")" = "tesmoravpn-handshake: handshake stale" ]
  run in_client systemd-run --quiet --on-active=60s /bin/true
  [ "$status" -ne 0 ]
  in_client systemctl reload NetworkManager
  [ "$(standin_calls systemctl)" = "reload NetworkManager" ]
}

@test "NetworkManager's connectivity property through the real busctl" {
  harness_start_nm true
  run nm_connectivity_check
  [ "$output" = "b true" ]
  in_client busctl set-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager ConnectivityCheckEnabled b false
  run nm_connectivity_check
  [ "$output" = "b false" ]
}

@test "the client's /sys holds its own links with their real state" {
  run in_client ls /sys/class/net
  [ "$output" = $'lo\nup1\nup2' ]
  [ "$(in_client cat /sys/class/net/up2/operstate)" = up ]
  in_router ip link set dn2 down
  _wait_for 40 in_client grep -qx down /sys/class/net/up2/operstate
  run library_run 'iface_oper_up up2; echo "up2=$?"; iface_oper_up up1; echo "up1=$?"'
  [ "$output" = $'up2=1\nup1=0' ]
  in_router ip link set dn2 up
  _wait_for 40 in_client grep -qx up /sys/class/net/up2/operstate
}

@test "a network change moves the default route to the second uplink" {
  snapshot before
  client_use_uplink 2
  run in_client ip route get "$SERVER_IP"
  [[ "$output" == *"dev up2"* ]]
  run assert_snapshot before
  [ "$status" -ne 0 ]
  client_use_uplink 1
  assert_snapshot before
}

@test "writes inside never reach the host, and clean-up leaves nothing behind" {
  in_client bash -c 'echo x >/etc/tesmora-harness-probe; echo y >/var/lib/tesmoravpn/probe; echo z >/usr/lib/tesmoravpn/probe'
  [ ! -e /etc/tesmora-harness-probe ]
  [ ! -e /var/lib/tesmoravpn ] || [ ! -e /var/lib/tesmoravpn/probe ]
  local nets="$CLIENT_NS $ROUTER_NS $SERVER_NS" pids=() ns dir="$H"
  for ns in $nets; do pids+=($(ip netns pids "$ns")); done
  [ "${#pids[@]}" -ge 3 ]
  harness_teardown
  local names
  names="$(ip netns list)"
  for ns in $nets; do [[ "$names" != *"$ns"* ]]; done
  run ! grep -q "$dir" /proc/self/mountinfo
  local pid
  # Gone, or a zombie waiting for a parent that does not reap. One read of
  # the state: a zombie reaped between two looks must not count as alive.
  for pid in "${pids[@]}"; do run ! grep -qs '^State:[[:space:]]*[^[:space:]Z]' "/proc/$pid/status"; done
  [ ! -e "$dir" ]
}

@test "runs side by side get different test uids; a run that died leaves its uid to the next" {
  # A second run, set up while this one runs, has a user of its own, holds
  # its uid while it runs and gives it back at its teardown.
  run bash -c 'source "$1" || exit 1
    harness_setup >/dev/null || exit 1
    echo "$TEST_UID"; in_client id -u "$TEST_USER"; read -r holder _ <"$HARNESS_UID_DIR/$TEST_UID"; echo "$holder $$"
    harness_teardown; [[ ! -e "$HARNESS_UID_DIR/$TEST_UID" ]] && echo released' _ "$HARNESS_DIR/harness.bash"
  [ "$status" -eq 0 ]
  [[ "${lines[0]}" =~ ^[0-9]+$ ]]
  [ "${lines[0]}" != "$TEST_UID" ]
  [ "${lines[1]}" = "${lines[0]}" ]
  read -r holder shell <<<"${lines[2]}"
  [ "$holder" = "$shell" ]
  [ "${lines[3]}" = released ]
  # This run's reservation is still in place.
  read -r holder _ <"$HARNESS_UID_DIR/$TEST_UID"
  [ "$holder" = "$$" ]

  # In a directory of their own: what a live run holds is skipped; what a
  # run that ended without teardown held, or a pid now another process's,
  # is taken over.
  local HARNESS_UID_DIR="$BATS_TEST_TMPDIR/uids" mine dead again
  mine="$(_reserve_uid)"
  dead="$(bash -c 'source "$1" && HARNESS_UID_DIR="$2" && _reserve_uid' _ "$HARNESS_DIR/harness.bash" "$HARNESS_UID_DIR")"
  [[ "$mine" =~ ^[0-9]+$ && "$dead" =~ ^[0-9]+$ && "$dead" != "$mine" ]]
  [ -e "$HARNESS_UID_DIR/$dead" ]
  again="$(_reserve_uid)"
  [ "$again" = "$dead" ]
  echo "$$ 1" >"$HARNESS_UID_DIR/$again"
  [ "$(_reserve_uid)" = "$again" ]
}
