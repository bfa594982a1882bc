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
# The client behind a shell that writes down how it ended, for the window
# closed while its session is taken over.
recorded=/run/tesmora-test/app/tesmoravpn-recorded
# shellcheck disable=SC2016 # expanded when the client starts
printf '%s\n' '#!/bin/bash' "$client"' "$@"' \
  'printf "%s\n" "$?" >"$HOME/client-exit.tmp" && mv -- "$HOME/client-exit.tmp" "$HOME/client-exit"' \
  >"$H/app/tesmoravpn-recorded" && chmod 0755 "$H/app/tesmoravpn-recorded" || exit 1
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

# What the test asks for (scene_asks).
# shellcheck disable=SC2317 # called through scene_asks
answer_ask() {
  local want="$1"
  case "$want" in
    kill-engine) if kill_engine; then scene_answer "$want" ok; else scene_answer "$want" failed; fi ;;
    down) if scene_uplink_down; then scene_answer "$want" ok; else scene_answer "$want" failed; fi ;;
    up) scene_uplink_up && scene_answer "$want" ok ;;
    left-clean) if scene_left_clean; then scene_answer "$want" ok; else scene_answer "$want" failed; fi ;;
    *) scene_answer unknown ;;
  esac
}
scene_asks answer_ask &
asker=$!
trap 'kill "$asker" 2>/dev/null; harness_teardown' EXIT

scene_window "$client" reopen.test.mjs TESMORA_RECORDED_BIN="$recorded"
status=$?
kill "$asker" 2>/dev/null
wait "$asker" 2>/dev/null
cp "$H/e2e/"*.png "$artifacts/" 2>/dev/null
cp "$H/service/requests.jsonl" "$artifacts/" 2>/dev/null
[[ $status -eq 0 ]] || { echo "the window test failed (status $status)" >&2; exit 1; }

scene_left_clean
