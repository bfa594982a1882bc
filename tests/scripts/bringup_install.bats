#!/usr/bin/env bats
# The reconnect wrapper and the bring-up's helper installation, as root in
# the test namespaces with the real sudo.

load harness/harness
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
}
teardown() { harness_teardown; }

render_bringup() { # STATE_DIR OUT
  harness_render "$2" bringup /usr/lib/tesmoravpn/wireguard-go "/home/$TEST_USER/uapi.txt" \
    "/home/$TEST_USER/wg.conf" "$1/iface" "$1/wireguard-go.pid" 10.0.0.2/32 10.0.0.1 \
    "$SERVER_IP:$WG_PORT" "" "" "" "$1/wstunnel.pid" "" ""
}

# Runs install_helpers from a rendered bring-up as root with ENV… set.
install_from() { # SCRIPT ENV…
  local script="$1"
  shift
  sed '$d' "$script" >"$H/functions.sh"
  printf 'install_helpers\n' >>"$H/functions.sh"
  in_client env "$@" bash /run/tesmora-test/functions.sh
}

add_user() { # NAME UID
  in_client bash -c 'echo "$1:x:$2:$2::/nonexistent:/bin/false" >>/etc/passwd; echo "$1:x:$2:" >>/etc/group' _ "$1" "$2"
}

@test "the wrapper takes the last user's sudo rule away, stores the bring-up as root-only reconnect.sh and runs it" {
  render_bringup "$STATE" "$H/bringup.sh"
  harness_render "$H/wrapper.sh" wrap <"$H/bringup.sh"
  in_client bash -c 'echo "#4242 ALL=(root) NOPASSWD: /var/lib/tesmoravpn/reconnect.sh" >/etc/sudoers.d/tesmoravpn-soft'
  run as_pkexec_script "$H/wrapper.sh"
  # The server's private address is not on this network: no usable endpoint.
  [ "$status" -eq 1 ]
  [ "$output" = "WireGuard handshake with the VPN server failed; normal internet was left unchanged" ]
  run ! in_client test -e /etc/sudoers.d/tesmoravpn-soft
  run in_client stat -c '%U:%G %a' /var/lib/tesmoravpn/reconnect.sh /var/lib/tesmoravpn
  [ "${lines[0]}" = "root:root 700" ]
  [ "${lines[1]}" = "root:root 755" ]
  in_client cat /var/lib/tesmoravpn/reconnect.sh | cmp - "$H/bringup.sh"
}

@test "a failing wrapper step stops before the bring-up runs" {
  render_bringup "$STATE" "$H/bringup.sh"
  harness_render "$H/wrapper.sh" wrap <"$H/bringup.sh"
  in_client mkdir -p /var/lib/tesmoravpn/reconnect.sh  # a directory: the write fails
  run as_pkexec_script "$H/wrapper.sh"
  [ "$status" -ne 0 ]
  [[ "$output" == *"reconnect.sh: Is a directory"* ]]
  [[ "$output" != *"WireGuard handshake"* ]]
}

@test "under pkexec the user's own bring-up installs teardown.sh and the drop-in, usable through sudo -n" {
  render_bringup "$STATE" "$H/bringup.sh"
  install_from "$H/bringup.sh" PKEXEC_UID="$TEST_UID"
  run in_client stat -c '%n %U:%G %a' /var/lib/tesmoravpn/cleanup-killswitch.sh /var/lib/tesmoravpn/path-adapt.sh \
    /var/lib/tesmoravpn/recover-swap.sh /var/lib/tesmoravpn/teardown.sh /etc/sudoers.d/tesmoravpn-soft
  [ "${lines[0]}" = "/var/lib/tesmoravpn/cleanup-killswitch.sh root:root 755" ]
  [ "${lines[1]}" = "/var/lib/tesmoravpn/path-adapt.sh root:root 755" ]
  [ "${lines[2]}" = "/var/lib/tesmoravpn/recover-swap.sh root:root 755" ]
  [ "${lines[3]}" = "/var/lib/tesmoravpn/teardown.sh root:root 755" ]
  [ "${lines[4]}" = "/etc/sudoers.d/tesmoravpn-soft root:root 440" ]
  run in_client cat /etc/sudoers.d/tesmoravpn-soft
  [ "$output" = "#$TEST_UID ALL=(root) NOPASSWD: /var/lib/tesmoravpn/path-adapt.sh, /var/lib/tesmoravpn/teardown.sh, /var/lib/tesmoravpn/recover-swap.sh, /var/lib/tesmoravpn/reconnect.sh" ]
  for helper in teardown path-adapt cleanup-killswitch recover-swap; do
    "$SCRIPT_RENDER" sample "$helper.sh" | in_client cmp - "/var/lib/tesmoravpn/$helper.sh"
  done
  # sudo accepts the drop-in: the helper itself answers, not sudo.
  run user_sudo /var/lib/tesmoravpn/teardown.sh
  [[ "$output" != *"password is required"* ]]
  [ "$status" -eq 0 ]
  run user_sudo /var/lib/tesmoravpn/cleanup-killswitch.sh
  [[ "$output" == *"password is required"* ]]
  run user_sudo timeout 5 /bin/true
  [[ "$output" == *"password is required"* ]]
  [ -z "$(in_client find /var/lib/tesmoravpn /etc/sudoers.d -name '.*.??????')" ]

  # The next connect keeps what is in place as it is, and puts back what
  # was changed: another mode, other content.
  local files="/var/lib/tesmoravpn/cleanup-killswitch.sh /var/lib/tesmoravpn/path-adapt.sh /var/lib/tesmoravpn/recover-swap.sh /var/lib/tesmoravpn/teardown.sh /etc/sudoers.d/tesmoravpn-soft"
  local before after
  # shellcheck disable=SC2086 # the list splits into names
  before="$(in_client stat -c '%n %i' $files)"
  in_client chmod 775 /var/lib/tesmoravpn/path-adapt.sh
  in_client bash -c 'echo "# changed" >>/var/lib/tesmoravpn/teardown.sh'
  install_from "$H/bringup.sh" PKEXEC_UID="$TEST_UID"
  # shellcheck disable=SC2086
  after="$(in_client stat -c '%n %i' $files)"
  [ "$(grep -v -e path-adapt -e teardown <<<"$before")" = "$(grep -v -e path-adapt -e teardown <<<"$after")" ]
  [ "$(grep -e path-adapt -e teardown <<<"$before")" != "$(grep -e path-adapt -e teardown <<<"$after")" ]
  for helper in teardown path-adapt; do
    "$SCRIPT_RENDER" sample "$helper.sh" | in_client cmp - "/var/lib/tesmoravpn/$helper.sh"
    [ "$(in_client stat -c '%U:%G %a' "/var/lib/tesmoravpn/$helper.sh")" = "root:root 755" ]
  done
}

@test "a bring-up rendered for another user's state directory installs neither teardown.sh nor the drop-in" {
  render_bringup "/var/lib/tesmoravpn/state/$((TEST_UID + 1))" "$H/bringup.sh"
  install_from "$H/bringup.sh" PKEXEC_UID="$TEST_UID"
  in_client test -f /var/lib/tesmoravpn/path-adapt.sh
  run ! in_client test -e /var/lib/tesmoravpn/teardown.sh
  run ! in_client test -e /etc/sudoers.d/tesmoravpn-soft
}

@test "SUDO_USER root is ignored in favour of PKEXEC_UID" {
  render_bringup "$STATE" "$H/bringup.sh"
  install_from "$H/bringup.sh" SUDO_USER=root SUDO_UID=0 PKEXEC_UID="$TEST_UID"
  in_client grep -q "^#$TEST_UID ALL=(root)" /etc/sudoers.d/tesmoravpn-soft
}

@test "user names sudoers could misread are not accepted" {
  local long=aaaaaaaaaabbbbbbbbbbccccccccccddd uid=$((TEST_UID + 7))
  add_user "$long" "$uid"
  render_bringup "/var/lib/tesmoravpn/state/$uid" "$H/bringup.sh"
  install_from "$H/bringup.sh" PKEXEC_UID="$uid"
  run ! in_client test -e /etc/sudoers.d/tesmoravpn-soft
  add_user 1digit "$((uid + 1))"
  render_bringup "/var/lib/tesmoravpn/state/$((uid + 1))" "$H/bringup.sh"
  install_from "$H/bringup.sh" SUDO_USER=1digit SUDO_UID="$((uid + 1))"
  run ! in_client test -e /etc/sudoers.d/tesmoravpn-soft
  # sudoers would read a user named ALL as everyone: the rule names the number.
  add_user ALL "$((uid + 3))"
  render_bringup "/var/lib/tesmoravpn/state/$((uid + 3))" "$H/bringup.sh"
  install_from "$H/bringup.sh" SUDO_USER=ALL SUDO_UID="$((uid + 3))"
  in_client grep -q "^#$((uid + 3)) ALL=(root)" /etc/sudoers.d/tesmoravpn-soft
  run user_sudo /var/lib/tesmoravpn/teardown.sh
  [[ "$output" == *"password is required"* ]]
  # A name of 32 characters is fine.
  add_user "${long:0:32}" "$((uid + 2))"
  render_bringup "/var/lib/tesmoravpn/state/$((uid + 2))" "$H/bringup.sh"
  install_from "$H/bringup.sh" SUDO_USER="${long:0:32}" SUDO_UID="$((uid + 2))"
  in_client test -e /etc/sudoers.d/tesmoravpn-soft
}

@test "through the sudo rule a user cannot replay a bring-up rendered for another user" {
  render_bringup "/var/lib/tesmoravpn/state/$((TEST_UID + 1))" "$H/bringup.sh"
  in_client install -d -m 0755 /var/lib/tesmoravpn
  in_client install -m 0700 /run/tesmora-test/bringup.sh /var/lib/tesmoravpn/reconnect.sh
  in_client bash -c 'echo "#$1 ALL=(root) NOPASSWD: /var/lib/tesmoravpn/reconnect.sh" >/etc/sudoers.d/tesmoravpn-soft
    chmod 0440 /etc/sudoers.d/tesmoravpn-soft' _ "$TEST_UID"
  snapshot before
  run user_sudo /var/lib/tesmoravpn/reconnect.sh
  [ "$status" -eq 1 ]
  [ "$output" = "This reconnect helper belongs to another user; connect again." ]
  run ! in_client test -e "/var/lib/tesmoravpn/state/$((TEST_UID + 1))"
  assert_snapshot before
}
