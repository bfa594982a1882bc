#!/usr/bin/env bash
# Runs the account flows in the real window against the stand-in service
# over HTTPS. A private mount and network namespace points the service's
# host names at loopback (through a private /etc/hosts) and trusts a
# throwaway test CA (through a private CA bundle); nothing on the host
# changes. Screenshots go to ARTIFACTS. TESMORA_E2E_SUITE names the test
# file run in that scene (default "account": account.test.mjs).
# usage: run-account-test.sh /path/to/tesmoravpn ARTIFACTS
set -uo pipefail

bin="${1:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
artifacts="${2:?usage: $0 /path/to/tesmoravpn ARTIFACTS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
suite="${TESMORA_E2E_SUITE:-account}"
[[ "$suite" =~ ^[a-z]+$ && -f "$here/$suite.test.mjs" ]] || { echo "no such suite: $suite" >&2; exit 2; }

inside_bus() {
  password="$(head -c 18 /dev/urandom | base64)" || exit 1
  if ! printf '%s' "$password" | timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; then
    echo "gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 "$here/$suite.test.mjs"
}

inside_namespace() {
  local tmp="$TESMORA_TEST_TMP" hosts=() h
  ip link set lo up || exit 1
  # GLib's resolver asks with AI_ADDRCONFIG: without an address beside
  # loopback every name lookup fails, /etc/hosts or not.
  ip link add tsm-e2e0 type veth peer name tsm-e2e1 && ip addr add 198.18.255.1/24 dev tsm-e2e0 &&
    ip link set tsm-e2e1 up && ip link set tsm-e2e0 up || exit 1
  mapfile -t hosts < <(python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))
for k in ("api_host","site_host","captcha_host"): print(d[k])' "$repo/config/deployment.json") || exit 1
  [[ ${#hosts[@]} -eq 3 ]] || { echo "deployment hosts unreadable" >&2; exit 1; }

  local san="IP:127.0.0.1"
  for h in "${hosts[@]}"; do san+=",DNS:$h"; done
  (
    cd "$tmp/pki" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
      -days 2 -subj "/CN=Tesmora Window Test CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
        -subj "/CN=${hosts[0]}" &&
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
        -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san")
  ) >"$tmp/pki/openssl.log" 2>&1 || { cat "$tmp/pki/openssl.log" >&2; exit 1; }

  printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "${hosts[*]}" >"$tmp/hosts"
  cat /etc/ssl/certs/ca-certificates.crt "$tmp/pki/ca.crt" >"$tmp/ca-bundle.crt" || exit 1
  mount --bind "$tmp/hosts" /etc/hosts && mount --bind "$tmp/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt || exit 1

  python3 "$repo/tests/service/service.py" --listen 127.0.0.1:443 --cert "$tmp/pki/server.crt" \
    --key "$tmp/pki/server.key" --state "$tmp/service" --site-host "${hosts[1]}" --strict-auth \
    >"$tmp/service.log" 2>&1 &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null' EXIT
  local end=$((SECONDS + 90))
  until [[ -s "$tmp/service/ready" ]] || ((SECONDS >= end)); do sleep 0.02; done
  [[ -s "$tmp/service/ready" ]] || { echo "stand-in service did not start" >&2; cat "$tmp/service.log" >&2; exit 1; }

  export TESMORA_SERVICE_STATE="$tmp/service" TESMORA_TEST_CA="$tmp/pki/ca.crt"
  export TESMORA_API_HOST="${hosts[0]}" TESMORA_SITE_HOST="${hosts[1]}"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  timeout 840 dbus-run-session -- "$0" "$bin" "$artifacts" --inside-bus
}

case "${3:-}" in
  --inside-bus) inside_bus ;;
  --inside-namespace) inside_namespace; exit $? ;;
esac

if [[ $EUID -ne 0 ]]; then
  echo "SKIP: a private network namespace needs root"
  exit 77
fi
for tool in xvfb-run dbus-run-session dbus-daemon WebKitWebDriver node gnome-keyring-daemon unshare openssl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (make deps installs it)"
    exit 77
  fi
done

tmp="$(mktemp -d)"
trap 'rm -rf -- "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/cache" "$tmp/config" "$tmp/runtime" "$tmp/home" "$tmp/pki" "$tmp/service" "$artifacts"
chmod 700 "$tmp/runtime"

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/runtime"
export GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export TESMORA_BIN="$bin" TESMORA_TEST_TMP="$tmp" TESMORA_ARTIFACTS="$artifacts"

unshare --mount --net --propagation private --fork -- "$0" "$bin" "$artifacts" --inside-namespace
