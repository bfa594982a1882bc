#!/bin/bash
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
cd / || exit 1
# The caller's directory and environment reach no tool run as root; only who they are stays.
for _var in $(compgen -e); do [[ "$_var" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || unset "$_var" 2>/dev/null || :; done
ENDPOINT_IP=@@0@@
NEW_GW=@@1@@
NEW_GW_IF=@@2@@
META_FILE=@@3@@
IFACE=@@4@@

: "$ENDPOINT_IP" "$NEW_GW" "$NEW_GW_IF" "$META_FILE" "$IFACE"
echo "endpoint route missing" >&2
exit 1
