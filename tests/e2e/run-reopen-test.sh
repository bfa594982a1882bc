#!/usr/bin/env bash
# The window closed and opened again while connected, in the scene of
# run-connect-test.sh: the running tunnel is taken over without a prompt,
# followed through a network change, and Disconnect then leaves the machine
# as it was before the connect; a tunnel
# whose engine died while the window was closed is still leftovers, with the
# Restore internet banner. Screenshots go to ARTIFACTS.
# usage: run-reopen-test.sh /path/to/tesmoravpn ARTIFACTS
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
artifacts="${2:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/e2e/scene.bash
source "$here/scene.bash"
scene_require "$bin"

export HARNESS_SERVICE_WG=1
scene_start "$artifacts" reopen.test.mjs
client="$(scene_app "$bin")" || exit 1
scene_leak_rules || exit 1
scene_snapshot

# The engine of the test user's tunnel, killed as a crash would end it; the
# pid is the one the bring-up recorded, and only a root wireguard-go is hit.
kill_engine() {
  local pid
  pid="$(in_client head -c 16 "/var/lib/tesmoravpn/state/$TEST_UID/wireguard-go.pid")"
  pid="${pid%$'\n'}"
  [[ "$pid" =~ ^[1-9][0-9]{0,8}$ ]] || return 1
  [[ "$(ps -o uid= -p "$pid" | tr -d ' ')" == 0 && " $(ps -o args= -p "$pid") " == *"/wireguard-go "* ]] || return 1
  kill -KILL "$pid" || return 1
  # shellcheck disable=SC2317 # called through _wait_for
  link_gone() { ! in_client ip link show tesmora0 >/dev/null 2>&1; }
  _wait_for 200 link_gone
}

# The test runs as the desktop user and asks for what only root can do
# here: its wish goes into e2e/ask, the answer ("WISH RESULT") comes back in
# e2e/answer.
answer() { printf '%s\n' "$*" >"$H/e2e/answer.tmp" && mv "$H/e2e/answer.tmp" "$H/e2e/answer"; }
asks() {
  local want
  while sleep 0.1; do
    [[ -f "$H/e2e/ask" ]] || continue
    want="$(head -c 32 "$H/e2e/ask")"
    want="${want%$'\n'}"
    rm -f "$H/e2e/ask"
    case "$want" in
      kill-engine) if kill_engine; then answer "$want" ok; else answer "$want" failed; fi ;;
      # The network goes away under the tunnel, as on a suspend (uplink 1
      # down and the network manager with no other connection), and comes
      # back with its default route.
      down)
        printf 'up1:ethernet:connected\nup2:ethernet:disconnected\n' >"$H/standin/nm/devices"
        if in_client ip link set up1 down; then answer "$want" ok; else answer "$want" failed; fi
        ;;
      up)
        in_client ip link set up1 up
        _wait_for 200 in_client grep -qx up /sys/class/net/up1/operstate
        client_use_uplink 1
        printf 'up1:ethernet:connected\nup2:ethernet:connected\n' >"$H/standin/nm/devices"
        answer "$want" ok
        ;;
      left-clean) if scene_left_clean; then answer "$want" ok; else answer "$want" failed; fi ;;
      *) answer unknown ;;
    esac
  done
}
asks &
asker=$!
trap 'kill "$asker" 2>/dev/null; harness_teardown' EXIT

scene_window "$client" reopen.test.mjs
status=$?
kill "$asker" 2>/dev/null
wait "$asker" 2>/dev/null
cp "$H/e2e/"*.png "$artifacts/" 2>/dev/null
cp "$H/service/requests.jsonl" "$artifacts/" 2>/dev/null
[[ $status -eq 0 ]] || { echo "the window test failed (status $status)" >&2; exit 1; }

scene_left_clean
