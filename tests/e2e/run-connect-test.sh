#!/usr/bin/env bash
# The client working end to end under Xvfb in the harness's client
# namespace, as the test desktop user, against the stand-in service and a
# real wireguard-go peer in the server namespace. The router's leak counter
# and the client's network state are checked from outside. Screenshots go
# to ARTIFACTS.
#
# With PACKAGE, the Debian package made from the same build, the client is
# the installed one: dpkg really installs the package in the client's mount
# namespace (the harness's overlays keep the host as it was), the test
# starts /usr/bin/tesmoravpn-desktop, and after the disconnect the package
# is purged. A package older than the executable is not this build's: the
# build-tree client runs then, as it does without PACKAGE.
# usage: run-connect-test.sh /path/to/tesmoravpn ARTIFACTS [PACKAGE]
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn ARTIFACTS [PACKAGE]}"
artifacts="${2:?usage: $0 /path/to/tesmoravpn ARTIFACTS [PACKAGE]}"
package="${3:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/e2e/scene.bash
source "$here/scene.bash"
scene_require "$bin"

installed=0
if [[ -n "$package" ]]; then
  if [[ -f "$package" && ! "$package" -ot "$bin" ]]; then
    installed=1
    command -v dpkg >/dev/null 2>&1 || scene_skip "dpkg is not installed: the package cannot be installed here"
    echo "the client under test: the installed package $package"
  else
    echo "no package of this build at $package (make package, which make test runs, makes it):" \
      "the client under test is the build tree's $bin"
  fi
fi
# Until the tunnel steps and the native connect and disconnect are in the
# build, there is nothing to run end to end.
if grep -q 'The tunnel steps are not in this build' "$repo/scripts/bringup.sh"; then
  scene_skip "the bring-up script has no tunnel steps yet"
fi
for cmd in connect_wireguard disconnect_wireguard; do
  if grep -rqE "\"$cmd\", *RunsOn::[A-Za-z]+, *nullptr" "$repo/src"; then
    scene_skip "$cmd answers \"Command $cmd not found\" in this build"
  fi
done

export HARNESS_SERVICE_WG=1
scene_start "$artifacts" connect.test.mjs
if ((installed)); then
  # The package's maintainer scripts stop every running copy of the client
  # on the machine, and the installed client is one: the script tests that
  # run copies or maintainer scripts wait on this lock until the purge, and
  # we on theirs. Only this shell holds it, not the programs it starts.
  if [[ -n "${TESMORA_APP_COPIES_LOCK:-}" ]]; then
    exec 9>>"$TESMORA_APP_COPIES_LOCK" || exit 1
    flock 9 || { echo "cannot take $TESMORA_APP_COPIES_LOCK" >&2; exit 1; }
  fi
  harness_package_mounts || { echo "the package overlays failed" >&2; exit 1; }
  mkdir -p "$H/pkg" && cp "$package" "$H/pkg/tesmoravpn-desktop.deb" && chmod 0644 "$H/pkg/tesmoravpn-desktop.deb" ||
    exit 1
  in_client dpkg --force-depends --log=/dev/null -i /run/tesmora-test/pkg/tesmoravpn-desktop.deb 9>&- ||
    { echo "dpkg could not install the package" >&2; exit 1; }
  client=/usr/bin/tesmoravpn-desktop
else
  client="$(scene_app "$bin")" || exit 1
fi
# The window test steers the stand-in's Shield figures (shield.json).
chmod 1777 "$H/service" || exit 1

# The desktop's resolver, the real one, where the build tree holds it.
resolved=0
if why="$(BUILD_DIR="$(dirname "$bin")" resolved_unavailable)"; then
  echo "$why: the stand-in resolver runs and the name checks are skipped"
else
  BUILD_DIR="$(dirname "$bin")" harness_start_resolved || { echo "systemd-resolved did not start" >&2; exit 1; }
  resolved=1
fi

scene_leak_rules || exit 1
# A host on the client's LAN: a listener on the router's address on the
# client's side, which answers each connection with the address it came
# from. What reaches it is LAN traffic, counted apart from the leaks.
lan_port=8089
in_router nft add counter inet tesmora_leak lan &&
  in_router nft insert rule inet tesmora_leak input iifname dn1 ip daddr "$GW1" tcp dport "$lan_port" counter name lan accept ||
  exit 1
in_router "$PY" -I -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
while True:
    c, peer = s.accept()
    with c:
        c.sendall(("lan %s\n" % peer[0]).encode())' "$GW1" "$lan_port" >"$H/lan.log" 2>&1 &
# shellcheck disable=SC2317 # called through _wait_for
lan_listening() { [[ -n "$(in_router ss -Hltn "( sport = :$lan_port )")" ]]; }
_wait_for 100 lan_listening || { echo "the LAN listener did not start" >&2; cat "$H/lan.log" >&2; exit 1; }
lan_count() { in_router nft list counter inet tesmora_leak lan | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
scene_snapshot

# The window test asks (scene_asks) for the network changes it needs here,
# made from outside the client as the network would make them: "down"
# (uplink 1 goes down and the network manager has no other connection, as
# on a suspend), "up" (uplink 1 is back with its default route, as on the
# resume), or "1"/"2" (the default route through that uplink).
# shellcheck disable=SC2317 # called through scene_asks
answer_ask() {
  case "$1" in
    down) scene_uplink_down ;;
    up) scene_uplink_up ;;
    1 | 2) client_use_uplink "$1" ;;
    *) scene_answer unknown && return ;;
  esac
  scene_answer "$1"
}
scene_asks answer_ask &
changes=$!
trap 'kill "$changes" 2>/dev/null; harness_teardown' EXIT

scene_window "$client" connect.test.mjs \
  TESMORA_LAN_HOST="$GW1" TESMORA_LAN_PORT="$lan_port" TESMORA_LAN_CLIENT="$CLIENT_IP1" TESMORA_RESOLVED="$resolved"
status=$?
kill "$changes" 2>/dev/null
wait "$changes" 2>/dev/null
cp "$H/e2e/"*.png "$artifacts/" 2>/dev/null
[[ $status -eq 0 ]] || { echo "the window test failed (status $status)" >&2; exit 1; }

fail=0
if ((installed)); then
  # Purged: the package's files, and with them the root helpers, the sudo
  # rule and the state the connect left.
  in_client dpkg --force-depends --log=/dev/null -P tesmoravpn-desktop 9>&- ||
    { echo "dpkg could not purge the package" >&2; fail=1; }
  in_client dpkg -s tesmoravpn-desktop >/dev/null 2>&1 && { echo "the package is still installed" >&2; fail=1; }
  left="$(in_client bash -c 'ls /usr/bin/tesmoravpn-desktop /etc/sudoers.d/tesmoravpn-soft 2>/dev/null
    find /usr/lib/tesmoravpn /var/lib/tesmoravpn -mindepth 1')"
  [[ -z "$left" ]] || { echo "left after the purge: $left" >&2; fail=1; }
  flock -u 9 2>/dev/null
fi
lan_seen="$(lan_count)"
if [[ "$lan_seen" =~ ^[1-9][0-9]*$ ]]; then
  echo "packets to the LAN host: $lan_seen; leaks: $(leak_count)"
else
  echo "the LAN host was never reached (counted: ${lan_seen:-nothing})" >&2
  fail=1
fi
# The network the test moved to was the test's; the client's own changes
# must all be gone.
client_use_uplink 1
scene_left_clean || fail=1
exit "$fail"
