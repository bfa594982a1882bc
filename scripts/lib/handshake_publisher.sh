# Handshake publisher: copies the newest handshake time to a file the
# desktop user may read, so that the control socket stays root-only.
stop_handshake_publisher() {
  return 0
}
