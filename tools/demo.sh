#!/usr/bin/env bash
# Tries the whole client on one machine without a real service: the test
# harness's three network namespaces (client, router, server), the stand-in
# service with a real wireguard-go peer, and the built client in the
# client namespace as a test desktop user, shown on the caller's X display.
# Nothing on the host changes; everything goes when the window is closed.
# usage: sudo -E tools/demo.sh [/path/to/tesmoravpn]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
bin="${1:-$repo/build/tesmoravpn}"

[[ $EUID -eq 0 ]] || { echo "the demo builds network namespaces: run it as root (sudo -E keeps DISPLAY)" >&2; exit 1; }
[[ -x "$bin" ]] || { echo "no client at $bin: run make build first" >&2; exit 1; }
display="${DISPLAY:-}"
[[ "$display" =~ ^:[0-9]+(\.[0-9]+)?$ ]] || { echo "DISPLAY must name a local X display (:N), got '$display'" >&2; exit 1; }
for tool in wireguard-go wg nft dnsmasq dbus-run-session gnome-keyring-daemon xauth; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed (make deps installs it)" >&2; exit 1; }
done

export HARNESS_SERVICE_WG=1
# shellcheck source=/dev/null
source "$repo/tests/scripts/harness/harness.bash"
trap 'harness_teardown' EXIT
harness_setup || { echo "sandbox set-up failed" >&2; exit 1; }
mkdir -p "$H/demo" && cp "$bin" "$H/demo/tesmoravpn" && chmod 0755 "$H/demo" "$H/demo/tesmoravpn" || exit 1
# Run from a build tree, the client looks for its engines in bin/ beside itself.
install -d -m 0755 "$H/demo/bin" && install -m 0755 "$(command -v wireguard-go)" "$H/demo/bin/wireguard-go" || exit 1
if [[ -x "$(dirname "$bin")/bin/wstunnel" ]]; then
  install -m 0755 "$(dirname "$bin")/bin/wstunnel" "$H/demo/bin/wstunnel" || exit 1
fi
printf '{"mode":"auto"}\n' >"$H/service/captcha.json"

# The X socket is reached through its path (the abstract one stays in the
# host's network namespace). The client's /tmp is private, so the socket is
# linked into the sandbox's directory and from there into that /tmp; the
# cookie is handed over in a file.
number="${display#:}"
number="${number%%.*}"
ln "/tmp/.X11-unix/X$number" "$H/demo/X$number" 2>/dev/null ||
  { echo "cannot link the X socket /tmp/.X11-unix/X$number into the sandbox" >&2; exit 1; }
# shellcheck disable=SC2016 # expanded by the inner shell
in_client bash -c 'install -d -m 1777 /tmp/.X11-unix && ln -sf "/run/tesmora-test/demo/X$1" "/tmp/.X11-unix/X$1"' _ "$number" || exit 1
: >"$H/demo/xauth"
# Family "wild" (ffff): the cookie holds whatever the sandbox's host name is.
xauth -f "${XAUTHORITY:-$HOME/.Xauthority}" nlist "$display" 2>/dev/null | sed 's/^..../ffff/' |
  xauth -f "$H/demo/xauth" nmerge - 2>/dev/null
chown "$TEST_UID:$TEST_UID" "$H/demo/xauth" && chmod 0600 "$H/demo/xauth"

cat <<TEXT
TesmoraVPN demo sandbox
  service: https://$API_HOST (stand-in, test CA), peer on wireguard-go at $SERVER_IP:$WG_PORT
  sign up with "Skip email — create anonymous account" (the check passes by itself), then Connect;
  the password prompt is a stand-in that always accepts.
  Close the window to end the demo; the sandbox is removed.
TEXT

# shellcheck disable=SC2016 # expanded by the inner shell
as_user env DISPLAY="$display" XAUTHORITY=/run/tesmora-test/demo/xauth XDG_RUNTIME_DIR="/home/$TEST_USER" \
  GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  dbus-run-session -- bash -c '
    printf "%s" "$(head -c 18 /dev/urandom | base64)" |
      timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 1
    exec /run/tesmora-test/demo/tesmoravpn
  '
