# Stealth restart and the stealth transport: the WebSocket carrier of
# WireGuard on networks that block it.
stop_wstunnel_pid() {
  return 0
}
