# DNS apply and restore: the tunnel's resolver while it is up, and the
# physical links' own settings back afterwards.
dns_link_name_ok() {
  [[ "${1:-}" =~ ^[A-Za-z0-9_.:-]{1,15}$ ]] || return 1
  case "$1" in
    lo | tesmora0 | tailscale0 | docker0 | tun0 | wg0) return 1 ;;
    tailscale* | docker* | veth* | br-* | virbr* | tun* | wg* | zt* | ifb*) return 1 ;;
  esac
  return 0
}
