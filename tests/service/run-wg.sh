#!/usr/bin/env bash
# Runs the stand-in service's WireGuard tests in a private network namespace
# with a real wireguard-go interface (root only).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ "${1:-}" == "--inside" ]]; then
  ip link set lo up || exit 1
  cd "$here" && TESMORA_IN_NETNS=1 exec python3 -m unittest test_service.WireGuardPeers
fi
if [[ $EUID -ne 0 ]]; then
  echo "SKIP: a private network namespace needs root"
  exit 77
fi
for tool in unshare wireguard-go wg python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed (make deps installs it)"; exit 77; }
done
[[ -c /dev/net/tun ]] || { echo "SKIP: /dev/net/tun is missing"; exit 77; }
exec unshare --net --fork -- "$0" --inside
