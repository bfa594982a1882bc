#!/usr/bin/env bash
# Installs the Debian packages in tools/apt-packages.txt that are missing,
# then the interface's npm packages. Safe to run again.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

missing=()
while IFS= read -r line; do
  pkg="${line%%#*}"
  pkg="${pkg//[[:space:]]/}"
  [[ -n "$pkg" ]] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/apt-packages.txt"

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ "$(id -u)" -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get update -qq || exit 1
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || exit 1
fi

# npm 11 is needed by the interface's toolchain; Debian 12 ships 9.
if ! npm --version 2>/dev/null | grep -q '^1[1-9]\.'; then
  echo "npm 11 or newer is required (found: $(npm --version 2>/dev/null || echo none))" >&2
  exit 1
fi

cd "$root/ui" || exit 1
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund || exit 1
fi
