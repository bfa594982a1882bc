# Endpoint and stealth decisions: which address the tunnel dials on the
# current network, and whether Stealth reaches it.
is_rfc1918() {
  case "${1:-}" in
    10.* | 192.168.* | 172.1[6-9].* | 172.2[0-9].* | 172.3[01].*) return 0 ;;
  esac
  return 1
}
