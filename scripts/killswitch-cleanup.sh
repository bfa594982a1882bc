#!/bin/bash
#@block root_env.sh
enter_root_env || exit 0
#@block basics.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block teardown_steps.sh

# The package's cleanup: removes every user's tunnel with its kill switch,
# engines, handshake publisher and DNS changes, the saved reconnect.sh and
# the NetworkManager hold. The maintainer scripts run it with their action
# word; the application runs it with none to clear a kill switch left by a
# crash. It never fails, so no package operation is ever stopped by it.
SOFT_DIR=/var/lib/tesmoravpn
STATE_ROOT=/var/lib/tesmoravpn/state

is_app_exe() {
  [[ "${1:-}" == */tesmoravpn-desktop || "${1:-}" == */"tesmoravpn-desktop (deleted)" ]]
}

# This script and every process above it: a copy of the application that
# started the cleanup itself must not be signalled from under it.
own_chain() {
  local pid="$$" hops=0
  for ((hops = 0; hops < 64; hops++)); do
    [[ "$pid" =~ ^[0-9]+$ && "$pid" != 0 ]] || break
    printf '%s\n' "$pid"
    pid="$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
  done
  [[ -n "${BASHPID:-}" ]] && printf '%s\n' "$BASHPID"
}

signal_app_copies() {
  local signal="$1" skip="$2" exe="" pid="" target=""
  for exe in /proc/[0-9]*/exe; do
    pid="${exe#/proc/}"
    pid="${pid%/exe}"
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    [[ "$skip" == *" $pid "* ]] && continue
    target="$(readlink -- "$exe" 2>/dev/null)"
    is_app_exe "$target" && kill "-$signal" "$pid" 2>/dev/null
  done
}

stop_desktop_app() {
  local skip=" "
  skip+="$(own_chain | tr '\n' ' ')"
  signal_app_copies TERM "$skip"
  sleep 0.3
  signal_app_copies KILL "$skip"
}

restore_one_state() {
  local dir="$1" f=""
  [[ -d "$dir" && ! -L "$dir" ]] || return 0
  stop_pid_file "$dir/handshake.pid" /var/lib/tesmoravpn/handshake.sh
  stop_pid_file "$dir/wireguard-go.pid" wireguard-go
  stop_pid_file "$dir/wstunnel.pid" wstunnel
  rm -f -- "$dir/handshake" "$dir/handshake.pid" "$dir/guard" 2>/dev/null
  # No tunnel outlives this script, so its records only name what is gone:
  # an engine's pid, once reused by another root wireguard-go, would have
  # the next teardown stop that one.
  for f in iface wireguard-go.pid wstunnel.pid; do
    [[ -L "$dir/$f" ]] || rm -f -- "${dir:?}/$f" 2>/dev/null
  done
  # Our host routes to the server go by their tag (below); the routes they
  # replaced come back.
  put_back_host_routes "$dir"
  return 0
}

restore_saved_dns() {
  local dir="$1"
  [[ -d "$dir" && ! -L "$dir" ]] || return 0
  forget_held_addresses "$dir/iface.meta"
  restore_tesmora_dns "$dir/iface.meta.links" "$dir/iface.meta.dns" "$dir/iface.meta" "$(meta_gw_if "$dir/iface.meta")"
  return 0
}

# The user state directories, one path a line; none is no error.
state_dirs() {
  local dir=""
  for dir in "$STATE_ROOT"/[0-9]*; do
    [[ -e "$dir" || -L "$dir" ]] && printf '%s\n' "$dir"
  done
}

cleanup_main() {
  local action="$1" dir=""
  case "$action" in
    install | upgrade | remove | deconfigure | failed-upgrade | abort-install | abort-upgrade | abort-remove)
      stop_desktop_app
      ;;
  esac
  while IFS= read -r dir; do restore_one_state "$dir"; done < <(state_dirs)
  # With the publishers gone, a put-back their guard started must not land
  # after this cleanup.
  stop_path_adapt
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 10.0.0.0/24 dev "$IFACE_NAME" 2>/dev/null
  # Without our route protocol: earlier versions left their blackholes
  # untagged, and only root runs this script.
  ip route del blackhole default metric 1 2>/dev/null
  ip -6 route del blackhole default metric 1 2>/dev/null
  remove_tagged_host_routes
  ip link set "$IFACE_NAME" down 2>/dev/null
  ip link delete "$IFACE_NAME" 2>/dev/null
  rm -f -- "/var/run/wireguard/$IFACE_NAME.sock" 2>/dev/null
  remove_killswitch_firewall
  clear_tunnel_input
  while IFS= read -r dir; do restore_saved_dns "$dir"; done < <(state_dirs)
  rm -f -- "$SOFT_DIR/reconnect.sh" 2>/dev/null
  release_nm_connectivity
  # Once the package goes, nothing may keep granting its root helpers: the
  # sudo rule, the helpers and the engine copies go with it; a purge also
  # takes the state and logs.
  case "$action" in
    remove | purge)
      rm -rf -- "${SOFT_DIR:?}/bin" 2>/dev/null
      remove_helpers "$SOFT_DIR"
      # The kill switch's lock file serves only the helpers that just went.
      rm -f -- "$SOFT_DIR/killswitch.lock" 2>/dev/null
      ;;
  esac
  [[ "$action" == purge ]] && rm -rf -- "${SOFT_DIR:?}" 2>/dev/null
  return 0
}

cleanup_main "${1:-}" </dev/null
exit 0
