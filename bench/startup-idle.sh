#!/usr/bin/env bash
# Part of bench/startup, not a test: the client's idle CPU on Home and
# while connected (Home with the window focused and not focused, minimised,
# the network map focused and not focused), in the namespace harness (client, router, server) against
# the stand-in service and a real wireguard-go peer, as the test desktop
# user under Xvfb. bench/startup-idle.mjs drives the window and measures;
# its screenshots of Home are copied to ARTIFACTS. Connected with the window
# minimised it also prints the whole session's figure: the client's tree
# (web processes, the watcher thread, the statistics poll) with the programs
# it ran, the engine and the handshake publisher.
# usage: bench/startup-idle.sh /path/to/tesmoravpn SECONDS ARTIFACTS
#   BENCH_IDLE_COMPOSITING=1     WebKit composites with GL (software GL
#                                here), as on a user's desktop; default off,
#                                as in the tests
#   BENCH_IDLE_SETTLE_SECONDS=N  how long the window rests out of focus
#                                before its settled figure (default 60)
#   BENCH_IDLE_REDUCED_MOTION=1  the desktop prefers reduced motion (GTK's
#                                gtk-enable-animations=false)
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn SECONDS ARTIFACTS}"
seconds="${2:?usage: $0 /path/to/tesmoravpn SECONDS ARTIFACTS}"
artifacts="${3:?usage: $0 /path/to/tesmoravpn SECONDS ARTIFACTS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"

die() {
  echo "startup-bench: $*" >&2
  exit 1
}
[[ $EUID -eq 0 ]] || die "the namespace harness needs root"
[[ "$seconds" =~ ^[1-9][0-9]{0,3}$ ]] || die "SECONDS must be 1 to 9999"
for tool in xvfb-run dbus-run-session WebKitWebDriver node gnome-keyring-daemon wireguard-go wg nft dnsmasq xwd xwininfo pnmtopng python3; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (make deps installs it)"
done

export HARNESS_SERVICE_WG=1
# shellcheck source=/dev/null
source "$repo/tests/scripts/harness/harness.bash"
trap 'harness_teardown' EXIT
harness_setup || die "harness set-up failed"
mkdir -p "$artifacts" "$H/bench" || exit 1
chmod 0777 "$H/bench"
cp "$bin" "$H/bench/tesmoravpn" && cp "$here/startup-idle.mjs" "$repo/tests/e2e/webdriver.mjs" "$H/bench/" || exit 1
chmod 0755 "$H/bench/tesmoravpn" && chmod 0644 "$H/bench/"*.mjs || exit 1
# Run from a build tree, the client looks for its engines in bin/ beside itself.
install -d -m 0755 "$H/bench/bin" && install -m 0755 "$(command -v wireguard-go)" "$H/bench/bin/wireguard-go" || exit 1
if [[ -x "$(dirname "$bin")/bin/wstunnel" ]]; then
  install -m 0755 "$(dirname "$bin")/bin/wstunnel" "$H/bench/bin/wstunnel" || exit 1
fi
printf '{"mode":"auto"}\n' >"$H/service/captcha.json"

render=(GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1)
case "${BENCH_IDLE_COMPOSITING:-0}" in
  0) ;;
  1) render=() ;;
  *) die "BENCH_IDLE_COMPOSITING must be 0 or 1" ;;
esac
settle="${BENCH_IDLE_SETTLE_SECONDS:-60}"
[[ "$settle" =~ ^[0-9]{1,4}$ ]] || die "BENCH_IDLE_SETTLE_SECONDS must be 0 to 9999"
case "${BENCH_IDLE_REDUCED_MOTION:-0}" in
  0) ;;
  1)
    # shellcheck disable=SC2016 # expanded by the inner shell
    as_user bash -c 'mkdir -p "$HOME/.config/gtk-3.0" &&
      printf "[Settings]\ngtk-enable-animations=false\n" >"$HOME/.config/gtk-3.0/settings.ini"' ||
      die "cannot write the test user's GTK settings"
    ;;
  *) die "BENCH_IDLE_REDUCED_MOTION must be 0 or 1" ;;
esac

# The handshake publisher's pid file is root's alone; the measuring side
# (the desktop user) gets a copy while a session runs.
publisher_pid() {
  local state="/var/lib/tesmoravpn/state/$TEST_UID"
  while sleep 0.5; do
    in_client cat "$state/handshake.pid" >"$H/bench/handshake.pid.new" 2>/dev/null &&
      mv -f "$H/bench/handshake.pid.new" "$H/bench/handshake.pid"
  done
}
publisher_pid &
publisher=$!
trap 'kill "$publisher" 2>/dev/null; harness_teardown' EXIT

echo "Idle CPU: the client on Home, then connected (focused, not focused, minimised), then on the network map, ${seconds} s each (namespace harness, stand-in service)"
# shellcheck disable=SC2016 # expanded by the inner shell
as_user env TESMORA_BIN=/run/tesmora-test/bench/tesmoravpn TESMORA_ARTIFACTS=/run/tesmora-test/bench \
  TESMORA_IDLE_SECONDS="$seconds" TESMORA_IDLE_SETTLE_SECONDS="$settle" XDG_RUNTIME_DIR="/home/$TEST_USER" \
  "${render[@]}" NO_AT_BRIDGE=1 \
  timeout $((8 * seconds + 2 * settle + 300)) dbus-run-session -- bash -c '
    printf "%s" "$(head -c 18 /dev/urandom | base64)" |
      timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" node /run/tesmora-test/bench/startup-idle.mjs
  '
status=$?
cp "$H/bench/"*.png "$artifacts/" 2>/dev/null
exit "$status"
