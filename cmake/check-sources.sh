#!/bin/sh
# The monitor's sources keep to their layers:
# - no conditional on the build kind in the monitor: a condition names only
#   macros the monitor defines itself, or the language's own, never one the
#   build or the compiler brings (the image, the hosted build and every
#   build type compile the same text);
# - no inline assembly in the monitor outside Source/Core/Hw, the image's
#   processor layer;
# - the platform stand-in names none of the monitor's globals: it reaches
#   the monitor as a processor does, through the entry paths, the trap frame
#   and the per-VCPU GS base, never through the monitor's state.
# - the layers: Std and Interfaces include nothing of Core, the decoder (Dc)
#   nothing of Core or Emulation, Core nothing of Emulation.
# The monitor's globals are the data symbols its hosted library defines;
# MonState's members count as MonState, the name the stand-in would use.
set -eu
usage="usage: check-sources.sh source-dir libmonitor_hosted.a"
root=${1:?$usage}
lib=${2:?$usage}
# GNU cpp strips comments without expanding anything (-fpreprocessed).
cxx=g++
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$root"

# The files' text in one stream, each file after a "@file NAME" line,
# without comments, string literals or character literals, continued lines
# joined.
clean() {
  awk 'FNR == 1 { print "#pragma check_sources_file " FILENAME } { print }' "$@" |
    "$cxx" -fpreprocessed -dD -E -P -x c++ - 2>/dev/null |
    sed -E "s/^#pragma check_sources_file /@file /; s/\"([^\"\\\\]|\\\\.)*\"/\"\"/g; s/'([^'\\\\]|\\\\.)*'/0/g" |
    awk '/\\$/ { sub(/\\$/, ""); line = line $0; next } { print line $0; line = "" }'
}

clean $(find Source Interfaces Libraries -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.S' \) | sort) \
  >"$tmp/monitor"
find Platform -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.S' \) | sort >"$tmp/platform-files"
clean $(cat "$tmp/platform-files") >"$tmp/platform"

nm -C --defined-only --extern-only "$lib" 2>/dev/null |
  awk 'NF >= 3 && $2 ~ /^[BDRGSVu]$/ && $3 !~ /::MonStateRecord::/ { sub(/^[^ ]+ [^ ]+ /, ""); sub(/.*::/, ""); print }' |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | grep -v '^__' | sort -u >"$tmp/globals" || true
fail=0
if ! grep -qx MonState "$tmp/globals"; then
  echo "$lib: the monitor's globals are not there (no MonState)"
  fail=1
fi

awk '
  function names(text, out,   n) {
    gsub(/(^|[^A-Za-z0-9_])[0-9][A-Za-z0-9_]*/, " ", text)
    n = 0
    while (match(text, /[A-Za-z_][A-Za-z0-9_]*/)) {
      out[++n] = substr(text, RSTART, RLENGTH)
      text = substr(text, RSTART + RLENGTH)
    }
    return n
  }
  FNR == 1 { part++ }
  part == 1 { global[$0] = 1; next }
  part == 2 && /^[ \t]*#[ \t]*define[ \t]/ { sub(/^[ \t]*#[ \t]*define[ \t]+/, ""); sub(/[^A-Za-z0-9_].*/, ""); defined[$0] = 1; next }
  part == 2 { next }
  /^@file / { file = substr($0, 7); next }
  part == 3 && /^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|elifdef|elifndef)([^A-Za-z0-9_]|$)/ {
    cond = $0
    sub(/^[ \t]*#[ \t]*[a-z]+/, "", cond)
    n = names(cond, ids)
    for (i = 1; i <= n; i++)
      if (!(ids[i] in defined) && ids[i] != "defined" && ids[i] != "__ASSEMBLER__" && ids[i] != "__cplusplus") {
        print file ": a condition on " ids[i] ", which the monitor does not define: " $0
        bad = 1
      }
  }
  part == 3 && file !~ /^Source\/Core\/Hw\// && file !~ /\.S$/ && /(^|[^A-Za-z0-9_])(asm|__asm|__asm__)([^A-Za-z0-9_]|$)/ {
    print file ": inline assembly outside Source/Core/Hw: " $0
    bad = 1
  }
  part == 4 && !/^[ \t]*#[ \t]*include/ {
    n = names($0, ids)
    for (i = 1; i <= n; i++)
      if ((ids[i] in global) && !((file, ids[i]) in seen)) {
        seen[file, ids[i]] = 1
        print file ": names the monitor global " ids[i]
        bad = 1
      }
  }
  END { exit bad }
' "$tmp/globals" "$tmp/monitor" "$tmp/monitor" "$tmp/platform" || fail=1

# Every include that breaks a layer rule.
for f in $(find Source Interfaces -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.S' \) | sort); do
  case $f in
    Source/Std/* | Interfaces/*) below='Core/' ;;
    Source/Dc/*) below='(Core|Emulation)/' ;;
    Source/Core/*) below='Emulation/' ;;
    *) continue ;;
  esac
  sed -nE "s@^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(${below}[^\"]*)\".*@$f: an include across the layers: \\1@p" "$f"
done | sort -u >"$tmp/layers"
if [ -s "$tmp/layers" ]; then
  cat "$tmp/layers"
  fail=1
fi

[ $fail -eq 0 ] && echo "sources: ok"
exit $fail
