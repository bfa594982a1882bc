#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
#@block endpoint_choice.sh
#@block fresh_peer_read.sh
#@block stealth_transport.sh
#@block handshake_publisher.sh
#@block dns_restore.sh

recovery_main() {
  return 1
}

recovery_main "$@"
