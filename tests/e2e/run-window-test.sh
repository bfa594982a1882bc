#!/usr/bin/env bash
# Runs the real-window tests: the built client under Xvfb on a private
# D-Bus session bus, with its own XDG directories, driven by WebKitWebDriver.
# usage: run-window-test.sh /path/to/tesmoravpn
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ "${2:-}" == "--inside-bus" ]]; then
  # A throwaway login keyring, unlocked from standard input, so the
  # credential commands reach a real Secret Service without a prompt.
  password="$(head -c 18 /dev/urandom | base64)" || exit 1
  if ! printf '%s' "$password" | timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; then
    echo "gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 "$here"/window.test.mjs
fi

for tool in xvfb-run dbus-run-session WebKitWebDriver node gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (make deps installs it)"
    exit 0
  fi
done

tmp="$(mktemp -d)"
trap 'rm -rf -- "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/cache" "$tmp/config" "$tmp/runtime" "$tmp/home"
chmod 700 "$tmp/runtime"

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/runtime"
export GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export TESMORA_BIN="$bin" TESMORA_TEST_TMP="$tmp"

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
timeout 840 dbus-run-session -- "$0" "$bin" --inside-bus
