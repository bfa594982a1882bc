#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
cd / || exit 1
# The caller's directory and environment reach no tool run as root; only who they are stays.
for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
#@block basics.sh
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block recovery_pin.sh
#@block teardown_steps.sh

# Installed teardown, run by the desktop user through `sudo -n`: takes the
# tunnel, its kill switch and DNS changes down again. With "--purge" the
# drop-in and the installed helpers go as well; without it they stay for
# the next prompt-less operation.
SOFT_DIR=/var/lib/tesmoravpn

teardown_main() {
  local purge="${1:-}" uid="" state="" meta="" gw_if=""
  release_nm_connectivity
  if [[ -z "${SUDO_USER:-}" || "$SUDO_USER" == root ]]; then
    echo "SUDO_USER is required" >&2
    return 1
  fi
  uid="$(id -u -- "$SUDO_USER" 2>/dev/null)"
  if [[ ! "$uid" =~ ^[0-9]+$ ]]; then
    echo "invalid runtime uid" >&2
    return 1
  fi
  state="$SOFT_DIR/state/$uid"
  stop_handshake_publisher "$state"
  meta="$state/iface.meta"

  gw_if="$(meta_gw_if "$meta")"

  remove_tunnel_firewall "$state"
  # The server's host routes went with the tagged ones: a route of the
  # same address without our tag is someone else's.
  remove_tunnel_link
  stop_tunnel_engines "$state/wireguard-go.pid" "$state/wstunnel.pid"
  rm -f -- "$state/iface" "$state/stealth-roam" "$state/fresh-read" 2>/dev/null

  restore_tesmora_dns "$meta.links" "$meta.dns" "$meta" "$gw_if"
  [[ "$purge" == --purge ]] && remove_helpers "$SOFT_DIR"
  echo ok
  return 0
}

teardown_main "$@"
