#!/bin/bash
set -euo pipefail
install -d -m 755 /var/lib/tesmoravpn
cat > /var/lib/tesmoravpn/reconnect.sh <<'TESMORA_RECONNECT_BODY'
@@0@@
TESMORA_RECONNECT_BODY
chmod 700 /var/lib/tesmoravpn/reconnect.sh
chown root:root /var/lib/tesmoravpn/reconnect.sh
bash /var/lib/tesmoravpn/reconnect.sh
