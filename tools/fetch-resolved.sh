#!/usr/bin/env bash
# fetch-resolved.sh DEST: Debian's systemd-resolved, unpacked under DEST/root
# for the namespace tests, which run the real resolver in the client's own
# namespaces. The package is never installed: it would take over this
# machine's /etc/resolv.conf. Its version must be the one of the systemd
# installed here, whose private library it loads. Always exits 0: where the
# package cannot be had, DEST/reason says why and the tests that need it skip.
set -uo pipefail

dest="${1:-}"
[[ -n "$dest" ]] || { echo "usage: fetch-resolved.sh DEST" >&2; exit 2; }
mkdir -p "$dest" || exit 0

give_up() {
  printf '%s\n' "$*" >"$dest/reason"
  echo "systemd-resolved for the tests: $*" >&2
  exit 0
}

version="$(dpkg-query -W -f='${Version}' systemd 2>/dev/null)"
[[ -n "$version" ]] || give_up "systemd is not installed on this machine"
# Unpacked already for this version: nothing to do.
if [[ -x "$dest/root/lib/systemd/systemd-resolved" && "$(cat "$dest/version" 2>/dev/null)" == "$version" ]]; then
  rm -f "$dest/reason"
  exit 0
fi
{ command -v apt-get && command -v dpkg-deb; } >/dev/null || give_up "apt-get or dpkg-deb is missing"

work="$(mktemp -d "$dest/fetch.XXXXXX")" || give_up "cannot write to $dest"
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user may not write here; the download is checked
# against the archive's signed index all the same.
if ! (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root "systemd-resolved=$version") >"$work/log" 2>&1; then
  give_up "apt-get download systemd-resolved=$version failed: $(tail -n 1 "$work/log")"
fi
deb=("$work"/systemd-resolved_*.deb)
[[ -f "${deb[0]}" ]] || give_up "apt-get download left no package"
dpkg-deb -x "${deb[0]}" "$work/root" || give_up "dpkg-deb could not unpack ${deb[0]}"
[[ -x "$work/root/lib/systemd/systemd-resolved" && -x "$work/root/usr/bin/resolvectl" ]] ||
  give_up "the package holds no lib/systemd/systemd-resolved or usr/bin/resolvectl"
rm -rf "$dest/root"
mv "$work/root" "$dest/root" || give_up "cannot move the unpacked package into $dest"
printf '%s\n' "$version" >"$dest/version"
rm -f "$dest/reason"
echo "systemd-resolved $version unpacked for the tests in $dest/root"
