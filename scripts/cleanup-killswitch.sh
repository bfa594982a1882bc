#!/bin/bash
set -uo pipefail
#@block root_env.sh
enter_root_env || exit 1
#@block basics.sh
#@block dns_restore.sh
#@block underlay_routes.sh
#@block teardown_steps.sh

# Installed helper for a kill switch whose tunnel is already gone: clears
# the firewall, the blackhole and split routes and the DNS changes of the
# desktop user sudo names. A tunnel still running is ended with them: a
# link without its routes and kill switch carries nothing and protects
# nothing, and its root publisher would put the kill switch back, so the
# internet restored here would close again. The helpers stay.
# Any metric-1 blackhole default goes, also one without our route
# protocol: earlier versions left them so, and only root's own choice to
# restore the internet runs this.

cleanup_main() {
  local uid="" meta="" gw_if=""
  [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]] || return 1
  uid="$(id -u -- "$SUDO_USER" 2>/dev/null)"
  [[ "$uid" =~ ^[0-9]+$ ]] || return 1
  meta="/var/lib/tesmoravpn/state/$uid/iface.meta"
  gw_if="$(meta_gw_if "$meta")"

  stop_pid_file "/var/lib/tesmoravpn/state/$uid/handshake.pid" /var/lib/tesmoravpn/handshake.sh
  stop_path_adapt
  clear_tunnel_input
  remove_killswitch_firewall
  ip route del blackhole default metric 1 2>/dev/null
  ip -6 route del blackhole default metric 1 2>/dev/null
  remove_tagged_host_routes
  put_back_host_routes "/var/lib/tesmoravpn/state/$uid"
  ip route del 0.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 128.0.0.0/1 dev "$IFACE_NAME" 2>/dev/null
  ip route del 10.0.0.0/24 dev "$IFACE_NAME" 2>/dev/null
  remove_tunnel_link
  stop_tunnel_engines "/var/lib/tesmoravpn/state/$uid/wireguard-go.pid" "/var/lib/tesmoravpn/state/$uid/wstunnel.pid"
  rm -f -- "/var/lib/tesmoravpn/state/$uid/iface" "/var/lib/tesmoravpn/state/$uid/handshake" \
    "/var/lib/tesmoravpn/state/$uid/guard" "/var/lib/tesmoravpn/state/$uid/fresh-read" 2>/dev/null
  forget_held_addresses "$meta"
  restore_tesmora_dns "$meta.links" "$meta.dns" "$meta" "$gw_if" || return 1
  echo ok
  return 0
}

cleanup_main "$@"
