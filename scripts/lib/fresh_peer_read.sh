# Fresh peer read: the service's current view of this device's peer, read
# over the physical network with a back-off.
clear_fresh_state() {
  rm -f -- "${1:-}/fresh-read"
}
