#!/bin/sh
# The monitor image must be self-contained: no undefined symbols, no NEEDED
# entries, no initialisers that nobody would run, no executable data but
# the FPU code buffers, and the exports a host driver relies on.
set -eu
img=${1:?usage: check-image.sh monitor.img}
fail=0

undef=$(readelf --dyn-syms -W "$img" | awk '$7 == "UND" && $8 != "" { print $8 }')
if [ -n "$undef" ]; then echo "monitor.img: undefined symbols:"; echo "$undef"; fail=1; fi

needed=$(readelf -d -W "$img" | grep '(NEEDED)' || true)
if [ -n "$needed" ]; then echo "monitor.img: NEEDED entries:"; echo "$needed"; fail=1; fi

if readelf -S -W "$img" | grep -Eq '\.(init_array|ctors|fini_array|dtors|tbss|tdata)\b'; then
  echo "monitor.img: has static initialisers, finalisers or thread-local data"; fail=1
fi

# Only the FPU code buffers' own segment may be writable and executable.
rwx=$(readelf -lW "$img" | awk '
  /^  [A-Z_]+ +0x/ { if ($0 ~ / RWE /) rwx[seg] = 1; seg++ }
  /^   [0-9][0-9] / { if (($1 + 0) in rwx) { $1 = ""; sub(/^ +/, ""); sub(/ +$/, ""); if ($0 != ".fpucode") print } }')
if [ -n "$rwx" ]; then echo "monitor.img: writable and executable segment with: $rwx"; fail=1; fi

for sym in ProcessRemoteHPCCall MonStateShare sizeof_MON_STATE_SHARE offset_MON_STATE_SHARE_DbgCtx MonitorImageEntry; do
  if ! readelf --dyn-syms -W "$img" | awk '$7 != "UND" { print $8 }' | grep -qx "$sym"; then
    echo "monitor.img: missing export $sym"; fail=1
  fi
done

[ $fail -eq 0 ] && echo "monitor.img: ok"
exit $fail
