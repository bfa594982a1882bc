# Stealth restart and the stealth transport: the WebSocket carrier of
# WireGuard on networks that block it.
stop_wstunnel_pid() {
  return 0
}

# Leaves exactly one outside accept in the kill switch, for this address,
# protocol and port; accepts left for an earlier server go. Matching is by
# whole words, so 1.2.3.4 never keeps an accept for 1.2.3.45, nor port 443
# one for 4433.
allow_outside_ip() {
  local addr="${1:-}" port="${2:-}" proto="${3:-}" line="" keep="" handle="" round=0 found=0
  local table=tesmoravpn_killswitch chain=TESMORAVPN_KILLSWITCH
  local -a words=()
  [[ "$addr" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ && "$port" =~ ^[0-9]+$ ]] || return 0
  [[ "$proto" == tcp || "$proto" == udp ]] || return 0
  if command -v nft >/dev/null 2>&1 && nft list table inet "$table" >/dev/null 2>&1; then
    while IFS= read -r line; do
      line=" $line "
      [[ "$line" == *' comment "tesmora-outside" '* && "$line" == *" ip daddr $addr "* &&
        "$line" == *" $proto dport $port "* && "$line" == *" accept "* ]] || continue
      keep="${line##*# handle }"
      keep="${keep%% *}"
      [[ "$keep" =~ ^[0-9]+$ ]] || keep=""
      break
    done < <(nft -a list chain inet "$table" output 2>/dev/null)
    for ((round = 0; round < 12; round++)); do
      handle=""
      while IFS= read -r line; do
        line=" $line "
        [[ "$line" == *' comment "tesmora-outside" '* ]] || continue
        line="${line##*# handle }"
        line="${line%% *}"
        [[ "$line" =~ ^[0-9]+$ && "$line" != "$keep" ]] || continue
        handle="$line"
        break
      done < <(nft -a list chain inet "$table" output 2>/dev/null)
      [[ -n "$handle" ]] || break
      nft delete rule inet "$table" output handle "$handle" >/dev/null 2>&1 || break
    done
    [[ -n "$keep" ]] ||
      nft insert rule inet "$table" output ip daddr "$addr" "$proto" dport "$port" accept \
        comment '"tesmora-outside"' >/dev/null 2>&1
  fi
  if command -v iptables >/dev/null 2>&1 && iptables -L "$chain" -n >/dev/null 2>&1; then
    while IFS= read -r line; do
      [[ " $line " == *" --comment tesmora-outside "* ]] || continue
      if ((found == 0)) && [[ " $line " == *" -d $addr/32 "* || " $line " == *" -d $addr "* ]] &&
        [[ " $line " == *" -p $proto "* && " $line " == *" --dport $port "* ]]; then
        found=1
        continue
      fi
      read -ra words <<<"${line#"-A $chain "}"
      iptables -D "$chain" "${words[@]}" >/dev/null 2>&1
    done < <(iptables -S "$chain" 2>/dev/null)
    ((found)) || iptables -I "$chain" 1 -d "$addr" -p "$proto" --dport "$port" \
      -m comment --comment tesmora-outside -j ACCEPT >/dev/null 2>&1
  fi
  return 0
}
