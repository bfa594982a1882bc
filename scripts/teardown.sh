#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh

echo "disconnect is not available in this build" >&2
exit 1
