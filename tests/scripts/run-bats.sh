#!/usr/bin/env bash
# CTest entry for the script tests: run-bats.sh SCRIPT_RENDER SUITE [BUILD_DIR]
#   assembly  the embedded scripts as rendered (no privileges needed)
#   library   the shared library's pure functions (no privileges needed)
#   harness   the root-side suites, each test in its own namespaces
# Exits 77 (skipped) when the machine cannot run the suite.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export REPO_ROOT
REPO_ROOT="$(cd "$here/../.." && pwd)"
export SCRIPT_RENDER="$1"
suite="$2"
# The build tree: built programs the tests run (bin/wstunnel,
# tests/fake_transport).
export BUILD_DIR="${3:-$(cd "$(dirname "$1")/.." 2>/dev/null && pwd)}"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

command -v bats >/dev/null || skip "bats is not installed"
case "$suite" in
  assembly)
    command -v shellcheck >/dev/null || skip "shellcheck is not installed"
    exec bats "$here/assembly.bats"
    ;;
  library)
    exec bats "$here/library.bats"
    ;;
  harness)
    [[ "$(id -u)" == 0 ]] || skip "the harness needs root"
    for tool in unshare nsenter ip nft wireguard-go wg dnsmasq sudo openssl python3 curl dig setpriv; do
      command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    unshare -m -n true 2>/dev/null || skip "cannot create namespaces here"
    [[ -c /dev/net/tun ]] || skip "no /dev/net/tun"
    files=()
    for f in "$here"/*.bats; do
      case "$(basename "$f")" in
        assembly.bats | library.bats) ;;
        *) files+=("$f") ;;
      esac
    done
    # Each test has its own namespaces, so tests may run side by side.
    jobs=()
    command -v parallel >/dev/null && jobs=(--jobs "${TESMORA_BATS_JOBS:-4}")
    exec bats "${jobs[@]}" "${files[@]}"
    ;;
  *)
    echo "unknown suite $suite" >&2
    exit 2
    ;;
esac
