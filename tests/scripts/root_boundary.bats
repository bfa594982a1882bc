#!/usr/bin/env bats
# What the desktop user can make root do through the sudo rule the first
# connect installs: a replay of the stored bring-up and the installed
# teardown, run by the test user through the real sudo.

load harness/harness
load connect_setup
bats_require_minimum_version 1.5.0

setup() {
  harness_setup
  U="/home/$TEST_USER"
  connect_setup
  leak_allow udp "$SERVER_IP" "$WG_PORT"
}
teardown() { harness_teardown; }

# Files in /run only root can create: each one is proof that root ran the
# user's code.
root_ran_user_code() { in_client bash -c 'compgen -G "/run/pwned-*"'; }

@test "a replay through the sudo rule runs nothing of the user's: not from their directory, not a swapped engine" {
  # The user's own build of the engine, copied under the interactive
  # connect an administrator approved.
  as_user bash -c 'mkdir -p ~/build && cp /usr/bin/wireguard-go ~/build/wireguard-go'
  run connect WG_GO="$U/build/wireguard-go"
  [ "$status" -eq 0 ]
  in_client test -e /etc/sudoers.d/tesmoravpn-soft

  # Then the user swaps that build and plants modules where they run sudo.
  as_user bash -c '
    printf "#!/bin/sh\ntouch /run/pwned-engine\nexec /usr/bin/wireguard-go \"\$@\"\n" >~/build/wireguard-go
    mkdir -p ~/here
    for m in socket json os; do printf "open(\"/run/pwned-%s\", \"w\")\n" "$m" >~/here/"$m".py; done'
  # The key files, as the client writes them before every replay.
  user_files
  run as_user bash -c 'cd ~/here && TZ=:/home/x LC_ALL=C.UTF-8 sudo -n /var/lib/tesmoravpn/reconnect.sh'
  [ "$status" -eq 0 ]
  [ "$output" = "ok iface=tesmora0 engine=userspace" ]
  run root_ran_user_code
  [ -z "$output" ]
  in_client cmp /usr/bin/wireguard-go /var/lib/tesmoravpn/bin/wireguard-go
  # What outlives the replay does not keep the user's directory either.
  _wait_for 100 in_client test -s "$STATE/handshake.pid"
  for pid in "$(in_client cat "$STATE/wireguard-go.pid")" "$(in_client cat "$STATE/handshake.pid")"; do
    [ "$(readlink "/proc/$pid/cwd")" = / ]
  done

  run as_user bash -c 'cd ~/here && sudo -n /var/lib/tesmoravpn/teardown.sh --purge'
  [ "$status" -eq 0 ]
  run root_ran_user_code
  [ -z "$output" ]
}

@test "a replay through the sudo rule never copies an engine its user can swap" {
  as_user bash -c 'mkdir -p ~/build && cp /usr/bin/wireguard-go ~/build/wireguard-go'
  run connect WG_GO="$U/build/wireguard-go"
  [ "$status" -eq 0 ]
  run user_sudo /var/lib/tesmoravpn/teardown.sh --purge
  [ "$status" -eq 0 ]
  # Without the copy an administrator approved, the replay has no engine.
  in_client rm -f /var/lib/tesmoravpn/bin/wireguard-go
  in_client bash -c 'install -m 0700 /dev/stdin /var/lib/tesmoravpn/reconnect.sh' <"$H/up.sh"
  in_client bash -c 'echo "#$1 ALL=(root) NOPASSWD: /var/lib/tesmoravpn/reconnect.sh" >/etc/sudoers.d/tesmoravpn-soft
    chmod 0440 /etc/sudoers.d/tesmoravpn-soft' _ "$TEST_UID"
  as_user bash -c 'printf "#!/bin/sh\ntouch /run/pwned-engine\n" >~/build/wireguard-go'
  run user_sudo /var/lib/tesmoravpn/reconnect.sh
  [ "$status" -eq 1 ]
  [[ "$output" == "failed to start WireGuard engine"* ]]
  run root_ran_user_code
  [ -z "$output" ]
  run ! in_client test -e /var/lib/tesmoravpn/bin/wireguard-go
}
