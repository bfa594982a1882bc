#!/usr/bin/env bash
# Runs the secret-store tests of native_tests against real stores:
#   1. gnome-keyring's Secret Service on a private D-Bus session bus, with a
#      throwaway login keyring unlocked from standard input (so the default
#      collection exists and no prompt is ever needed); then once more on a
#      fresh bus and keyring that the test locks (no display: every unlock
#      prompt is refused);
#   2. a store that lists an item it cannot return (a stand-in speaking the
#      Secret Service protocol: a real keyring cannot be made to do that);
#   3. a bus address where nothing listens;
#   4. a bus that accepts connections and never answers (a stopped daemon).
# Nothing of the desktop's own session is touched: HOME and XDG_* point into
# a temporary directory. Exit 77 (skip) when a tool is missing.
set -uo pipefail

tests_bin="${1:-}"
if [[ -z "$tests_bin" || ! -x "$tests_bin" ]]; then
  echo "usage: $0 PATH/TO/native_tests" >&2
  exit 2
fi

if [[ "${2:-}" == "--inside-bus" ]]; then
  # Phase 1, inside dbus-run-session; $3 names the store and the tests.
  password="$(head -c 18 /dev/urandom | base64)" || exit 1
  if ! printf '%s' "$password" | timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; then
    echo "gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  owned=""
  end=$((SECONDS + 90))
  while ((SECONDS < end)); do
    owned="$(timeout 5 dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null)"
    [[ "$owned" == *true* ]] && break
    sleep 0.1
  done
  if [[ "$owned" != *true* ]]; then
    echo "the keyring never took org.freedesktop.secrets" >&2
    exit 1
  fi
  TESMORA_TEST_SECRET_STORE="$3" timeout 120 "$tests_bin" --gtest_filter="$4"
  exit $?
fi

if [[ "${2:-}" == "--inside-fake" ]]; then
  # Inside dbus-run-session: a store that lists what it cannot return; $3
  # is its mode.
  fake_out="$(mktemp)" || exit 1
  /usr/bin/python3 -I "$(dirname -- "$0")/unserving_secrets.py" "$3" >"$fake_out" &
  fake_pid=$!
  end=$((SECONDS + 60))
  until [[ "$(cat -- "$fake_out")" == ready* ]] || ((SECONDS >= end)) || ! kill -0 "$fake_pid" 2>/dev/null; do
    sleep 0.05
  done
  if [[ "$(cat -- "$fake_out")" != ready* ]]; then
    echo "the unserving store did not come up" >&2
    kill -KILL "$fake_pid" 2>/dev/null
    rm -f -- "$fake_out"
    exit 1
  fi
  TESMORA_TEST_SECRET_STORE="unserving-$3" timeout 120 "$tests_bin" --gtest_filter='SecretStoreUnserving*'
  rc=$?
  kill -KILL "$fake_pid" 2>/dev/null
  wait "$fake_pid" 2>/dev/null
  rm -f -- "$fake_out"
  exit "$rc"
fi

for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work="$(mktemp -d)" || exit 1
silent_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [[ -n "$silent_pid" ]]; then
    kill -KILL "$silent_pid" 2>/dev/null
    wait "$silent_pid" 2>/dev/null
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p -- "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" || exit 1
chmod 0700 -- "$XDG_RUNTIME_DIR" || exit 1
# No display: nothing may try to show an unlock prompt or autolaunch a bus.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

status=0

echo "== real Secret Service on a private bus"
timeout 180 dbus-run-session -- "$0" "$tests_bin" --inside-bus keyring 'SecretService*:-SecretServiceLocked*' || status=1

echo "== a locked keyring whose unlock is refused"
rm -rf -- "${XDG_DATA_HOME:?}/keyrings"
timeout 180 dbus-run-session -- "$0" "$tests_bin" --inside-bus locked-keyring 'SecretServiceLocked*' || status=1

for mode in no-object no-secret; do
  echo "== a store that lists an item it cannot return ($mode)"
  timeout 180 dbus-run-session -- "$0" "$tests_bin" --inside-fake "$mode" || status=1
done

echo "== no bus at the address"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" TESMORA_TEST_SECRET_STORE=absent \
  timeout 60 "$tests_bin" --gtest_filter='SecretStoreUnreachable.AnswersWithThePrefixedStoreError' || status=1

echo "== a bus that never answers"
silent_sock="$work/silent-bus"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$silent_sock" >/dev/null 2>&1 &
silent_pid=$!
end=$((SECONDS + 60))
until [[ -S "$silent_sock" ]] || ((SECONDS >= end)); do
  sleep 0.05
done
if [[ ! -S "$silent_sock" ]]; then
  echo "the silent bus did not come up" >&2
  exit 1
fi
# Stopped, it still accepts connections (the kernel queues them) but never
# speaks.
kill -STOP "$silent_pid" || exit 1
DBUS_SESSION_BUS_ADDRESS="unix:path=$silent_sock" TESMORA_TEST_SECRET_STORE=silent \
  timeout 60 "$tests_bin" --gtest_filter='SecretStoreUnreachable.ASilentBusIsGivenUpOnInTime' || status=1

exit "$status"
