#!/bin/bash
set -euo pipefail
cd /
install -d -m 755 /var/lib/tesmoravpn
# The sudo rule names whoever connected last; it must never let them replay
# the next user's bring-up, so it goes before that bring-up is stored.
rm -f /etc/sudoers.d/tesmoravpn-soft
cat > /var/lib/tesmoravpn/reconnect.sh <<'TESMORA_RECONNECT_BODY'
@BRINGUP_SCRIPT@
TESMORA_RECONNECT_BODY
chmod 700 /var/lib/tesmoravpn/reconnect.sh
chown root:root /var/lib/tesmoravpn/reconnect.sh
bash /var/lib/tesmoravpn/reconnect.sh
