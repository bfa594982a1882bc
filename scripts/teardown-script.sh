#!/bin/bash
set -uo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
IFACE_FILE=@@0@@
PID_FILE=@@1@@
STEALTH_PID_FILE=@@2@@
META_FILE=@@3@@
#@block handshake_publisher.sh
#@block dns_restore.sh
#@block underlay_routes.sh

: "$IFACE_FILE" "$PID_FILE" "$STEALTH_PID_FILE" "$META_FILE"
echo "disconnect is not available in this build" >&2
exit 1
