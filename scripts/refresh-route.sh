#!/bin/bash
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
ENDPOINT_IP=@@0@@
NEW_GW=@@1@@
NEW_GW_IF=@@2@@
META_FILE=@@3@@
IFACE=@@4@@

: "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$META_FILE" "$IFACE"
echo "endpoint route missing" >&2
exit 1
