#!/usr/bin/env bash
# CTest entry for the script tests: run-bats.sh SCRIPT_RENDER SUITE [BUILD_DIR [FILE…]]
#   assembly  the embedded scripts as rendered (no privileges needed)
#   library   the shared library's pure functions (no privileges needed)
#   harness   the root-side suites, each test in its own namespaces (the
#             FILEs named, or every root-side .bats file)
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
    command -v pyflakes3 >/dev/null || skip "pyflakes3 is not installed"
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
    if (($# > 3)); then
      for f in "${@:4}"; do
        [[ -f "$here/$f" && "$f" == *.bats ]] || { echo "no such test file: $f" >&2; exit 2; }
        files+=("$here/$f")
      done
    else
      for f in "$here"/*.bats; do
        case "$(basename "$f")" in
          assembly.bats | library.bats) ;;
          *) files+=("$f") ;;
        esac
      done
    fi
    # Real bring-ups have a deadline of their own (38 s) that a machine
    # loaded several times over by other runs exceeds on program starts
    # alone: these tests run ahead of those runs, so that the deadline meets
    # the bring-up's own work.
    renice -n -10 -p "$$" >/dev/null || echo "could not raise the tests' priority" >&2
    # Each test has its own namespaces, so tests may run side by side: as
    # many as the cores this run may use (nproc follows the CPU affinity),
    # at most four, as CTest runs other files beside this one.
    cores="$(nproc 2>/dev/null)"
    [[ "$cores" =~ ^[1-9][0-9]*$ ]] || cores=1
    ((cores > 4)) && cores=4
    count="${TESMORA_BATS_JOBS:-$cores}"
    [[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "TESMORA_BATS_JOBS must be a positive number" >&2; exit 2; }
    jobs=()
    command -v parallel >/dev/null && ((count > 1)) && jobs=(--jobs "$count")
    exec bats "${jobs[@]}" "${files[@]}"
    ;;
  *)
    echo "unknown suite $suite" >&2
    exit 2
    ;;
esac
