#!/usr/bin/env bats
# The Debian package inside the client's private mount namespace: install,
# upgrade to a bumped version and remove it with a tunnel and kill switch
# up (each time a real bring-up); afterwards nothing of ours is left and the
# internet works. The harness's package overlays (/usr/bin, /usr/share,
# /var/log, /var/cache) keep dpkg's changes off the host.

load harness/harness
load connect_setup
load teardown_setup
bats_require_minimum_version 1.5.0

setup_file() {
  local build
  build="$(cd "$(dirname "$SCRIPT_RENDER")/.." && pwd)"
  DEB="$(ls "$build"/tesmoravpn-desktop_*_amd64.deb 2>/dev/null | head -n 1)"
  export DEB
}

setup() {
  [[ -n "$DEB" ]] || skip "no package built (make package)"
  harness_setup
  U="/home/$TEST_USER"
  leak_allow udp "$SERVER_IP" "$WG_PORT"
  harness_package_mounts
  # The same package with a bumped version, for the upgrade.
  mkdir -p "$H/pkg"
  dpkg-deb -R "$DEB" "$H/pkg/tree"
  sed -i 's/^Version: .*/&+1/' "$H/pkg/tree/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$H/pkg/tree" "$H/pkg/next.deb" >/dev/null
  cp "$DEB" "$H/pkg/first.deb"
}
teardown() { harness_teardown; }

dpkg_in() { in_client dpkg --force-depends --log=/dev/null "$@"; }

@test "lintian: clean apart from the overrides that carry a reason" {
  command -v lintian >/dev/null || skip "lintian is not installed"
  run lintian --fail-on error,warning "$DEB"
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "install, upgrade and remove with a tunnel and kill switch up: nothing of ours left, internet back" {
  prepare_real
  lock_app_copies
  run dpkg_in -i /run/tesmora-test/pkg/first.deb
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  PACKAGE=1 KEEP_RECONNECT= assert_all_gone
  in_client test -x /usr/bin/tesmoravpn-desktop
  in_client test -x /usr/lib/tesmoravpn/killswitch-cleanup.sh
  in_client test -x /usr/lib/tesmoravpn/resources/bin/wstunnel
  in_client test -x /usr/lib/tesmoravpn/resources/bin/wireguard-go

  connect_for_real
  run dpkg_in -i /run/tesmora-test/pkg/next.deb
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  PACKAGE=1 assert_all_gone

  connect_for_real
  run dpkg_in -P tesmoravpn-desktop
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  PACKAGE=1 assert_all_gone
  run in_client bash -c 'ls /usr/bin/tesmoravpn-desktop /usr/share/applications/tesmoravpn-desktop.desktop 2>/dev/null
    find /usr/lib/tesmoravpn /usr/share/icons -mindepth 1 -name "*tesmora*"'
  # /usr/lib/tesmoravpn itself is the harness's mount point.
  [ -z "$output" ] || { echo "left: $output" >&2; return 1; }
  # Nor the sudo rule, the root helpers, the engine copies or the state.
  run in_client bash -c 'ls /etc/sudoers.d/tesmoravpn-soft 2>/dev/null; find /var/lib/tesmoravpn -mindepth 1'
  [ -z "$output" ] || { echo "left: $output" >&2; return 1; }
  run in_client dpkg -s tesmoravpn-desktop
  [ "$status" -ne 0 ]
}

@test "reinstalled twice and then removed with a tunnel up: no leak meanwhile, nothing left running, the internet back each time" {
  prepare_real
  lock_app_copies
  run dpkg_in -i /run/tesmora-test/pkg/first.deb
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  local round
  for round in 1 2; do
    connect_for_real
    run dpkg_in -i /run/tesmora-test/pkg/first.deb
    [ "$status" -eq 0 ] || { echo "reinstall $round: $output" >&2; return 1; }
    PACKAGE=1 assert_all_gone
  done
  connect_for_real
  run dpkg_in -r tesmoravpn-desktop
  [ "$status" -eq 0 ] || { echo "$output" >&2; return 1; }
  PACKAGE=1 assert_all_gone
  # A removal keeps the users' state and the logs, but nothing that grants root.
  run in_client bash -c 'ls /etc/sudoers.d/tesmoravpn-soft /usr/bin/tesmoravpn-desktop 2>/dev/null; find /var/lib/tesmoravpn -mindepth 1 -maxdepth 1 ! -name state ! -name log'
  [ -z "$output" ] || { echo "left: $output" >&2; return 1; }
}
