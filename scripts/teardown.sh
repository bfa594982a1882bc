#!/bin/bash
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
#@block basics.sh
#@block handshake_publisher.sh
#@block root_files.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block killswitch.sh
#@block recovery_pin.sh
#@block teardown_steps.sh

# Installed teardown, run by the desktop user through `sudo -n`: takes the
# tunnel, its kill switch and DNS changes down again. With "--purge" the
# drop-in and the installed helpers go as well; without it they stay for
# the next prompt-less operation. With "--hold" (the network-change
# watcher's release) only the tunnel goes: nobody asked to disconnect, so
# the machine stays blocked for the rebuild that follows, and only the
# user's Disconnect or Restore internet lifts it.
SOFT_DIR=/var/lib/tesmoravpn

# The release's half of remove_tunnel_firewall: the tunnel's accepts, the
# path rebinds and the pins go, the kill switch turns into its closed form
# in one step (keeping the local network where the one standing let it
# out) and the blackhole routes stay. Status 1 when the closed form could
# not be installed: the tunnel's own kill switch then still blocks.
hold_blocked() {
  local dir="${1:-}" table="${KILLSWITCH_TABLE:-tesmoravpn_killswitch}" chain="${KILLSWITCH_CHAIN:-TESMORAVPN_KILLSWITCH}"
  local standing="" status=0
  stop_path_adapt
  clear_tunnel_input
  if command -v nft >/dev/null 2>&1; then
    standing="$(nft list chain inet "$table" output 2>/dev/null)"
  else
    standing="$(iptables -S "$chain" 2>/dev/null)"
  fi
  ALLOW_LAN=0
  [[ "$standing" == *tesmora-lan* ]] && ALLOW_LAN=1
  stay_blocked || status=1
  remove_tagged_host_routes
  put_back_host_routes "$dir"
  undo_recovery_pin "$dir"
  return "$status"
}

# The addresses the released tunnel dialled (its server, Stealth server
# and API), from its record: the rebuilds that follow run behind the
# closed kill switch, where no name lookup may leave, and have no running
# tunnel left to ask through.
held_address_lines() {
  local line=""
  [[ -f "${1:-}" && ! -L "$1" ]] || return 0
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ "$line" =~ ^(endpoint_ip|endpoint|stealth_remote|api_ip)=[0-9A-Za-z.:_-]{1,255}$ ]] && printf '%s\n' "$line"
  done < <(head -c 65536 -- "$1" 2>/dev/null)
  return 0
}

# Writes LINES as META.held, root's, for the rebuilds that follow; it
# lives until the session ends (forget_held_addresses).
keep_held_addresses() {
  local meta="${1:-}" lines="${2:-}" tmp=""
  [[ -n "$meta" && -n "$lines" ]] || return 0
  new_file_beside "$meta.held" || return 0
  tmp="$NEW_FILE"
  if printf '%s' "$lines" >"$tmp" && mv -fT -- "$tmp" "$meta.held"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 0
}

teardown_main() {
  local mode="${1:-}" uid="" state="" meta="" gw_if="" dns_kept=0 held="" open=0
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

  if [[ "$mode" == --hold ]]; then
    held="$(held_address_lines "$meta")"
    hold_blocked "$state" || open=1
  else
    remove_tunnel_firewall "$state"
  fi
  # The server's host routes went with the tagged ones: a route of the
  # same address without our tag is someone else's.
  remove_tunnel_link
  stop_tunnel_engines "$state/wireguard-go.pid" "$state/wstunnel.pid"
  rm -f -- "$state/iface" "$state/stealth-roam" "$state/fresh-read" 2>/dev/null

  # A resolv.conf that could not be given back is said, after everything
  # else is done. A release gives the system's DNS back only behind its
  # closed kill switch, where nothing outside can answer it (local network
  # access lets no DNS out); while anything else stands, the DNS stays
  # pointed into the tunnel until Disconnect or Restore internet, whose
  # restore reads the records kept here.
  if ((open == 0)); then
    restore_tesmora_dns "$meta.links" "$meta.dns" "$meta" "$gw_if" || dns_kept=1
  fi
  if [[ "$mode" == --hold ]]; then
    keep_held_addresses "$meta" "$held"
    # The closed kill switch holds the machine until Disconnect or Restore
    # internet: it is guarded as the tunnel's was.
    start_handshake_publisher "$state" "$uid"
  else
    forget_held_addresses "$meta"
  fi
  [[ "$mode" == --purge ]] && remove_helpers "$SOFT_DIR"
  # The caller must not count the release clean while the closed form is
  # not what stands.
  if ((open)); then
    echo "Could not close the kill switch; the released tunnel's own still blocks" >&2
    return 1
  fi
  ((dns_kept == 0)) || return 1
  echo ok
  return 0
}

teardown_main "$@"
