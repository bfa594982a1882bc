# iface.meta rewrites of the helpers that follow a running tunnel.
# rewrite_meta_keys FILE DIR SKIP_EMPTY ORDER_NAME VALUE_NAME: FILE again,
# through a temporary file in DIR, root's and readable by the desktop
# user's process. Each line whose key is listed in the array ORDER_NAME
# and has a value in the associative array VALUE_NAME gets that value in
# place; every other line stays as it is; listed keys with a value that the
# file lacks are added at the end in ORDER_NAME's order, except the key
# SKIP_EMPTY while its value is empty. Status 1 when nothing was written.
rewrite_meta_keys() {
  local file="${1:-}" dir="${2:-}" skip="${3:-}" tmp="" line="" key="" known="" seen=" "
  local -n order_keys="$4" values="$5"
  [[ -f "$file" && ! -L "$file" && -d "$dir" ]] || return 1
  known=" ${order_keys[*]} "
  tmp="$(mktemp "$dir/.iface.meta.XXXXXX" 2>/dev/null)" || return 1
  if {
    while IFS= read -r line || [[ -n "$line" ]]; do
      key="${line%%=*}"
      # Only listed keys reach the subscript: the text of a line is never
      # evaluated.
      [[ "$key" =~ ^[a-z_]+$ && "$known" == *" $key "* ]] || key=""
      if [[ -n "$key" && "$line" == *=* && -v "values[$key]" ]]; then
        printf '%s=%s\n' "$key" "${values[$key]}"
        seen+="$key "
      else
        printf '%s\n' "$line"
      fi
    done <"$file"
    for key in "${order_keys[@]}"; do
      [[ -v "values[$key]" && "$seen" != *" $key "* ]] || continue
      [[ "$key" == "$skip" && -z "${values[$key]}" ]] && continue
      printf '%s=%s\n' "$key" "${values[$key]}"
    done
  } >"$tmp" && chown root:root "$tmp" && chmod 0644 "$tmp" && mv -f -- "$tmp" "$file"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}
