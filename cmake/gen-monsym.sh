#!/bin/sh
# The monitor image's symbol table, from the functions of its first link:
# an assembler source defining g_MonSymTable (see Source/Core/Diag/MonSym.h),
# linked into the final image. Only read-only data is added, after the
# code, so the functions keep the addresses read here.
set -eu
img=${1:?usage: gen-monsym.sh first-link.img}
# Functions of .text only: other executable sections (code buffers) lie
# after the read-only data and move.
set -- $(readelf -S -W "$img" | awk '{ for (i = 1; i < NF; i++) if ($i == ".text") print $(i + 2), $(i + 4) }')
lo=$(printf '%016x' "0x$1")
hi=$(printf '%016x' $((0x$1 + 0x$2)))
nm -n --defined-only -C "$img" | awk -v lo="$lo" -v hi="$hi" '
  function esc(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); return s }
  $2 ~ /^[tTwW]$/ && ($1 "") >= (lo "") && ($1 "") < (hi "") {
    addr = $1; name = $0; sub(/^[0-9a-fA-F]+ [a-zA-Z] /, "", name)
    if (name == "MonSymAnchor") anchor = addr
    n++; a[n] = addr; s[n] = name
  }
  END {
    print "    .section .rodata.monsym,\"a\""
    print "    .balign 8"
    print "    .globl g_MonSymTable"
    print "    .hidden g_MonSymTable"
    print "    .type g_MonSymTable, @object"
    print "g_MonSymTable:"
    print "    .quad .Lsyms - g_MonSymTable"
    print "    .quad .Lstrs - g_MonSymTable"
    printf "    .long %d\n", n
    printf "    .long 0x%s\n", anchor == "" ? "0" : anchor
    print ".Lsyms:"
    off = length("monitor.img") + 1
    for (i = 1; i <= n; i++) {
      printf "    .long %d, 0x%s\n", off, a[i]
      off += length(s[i]) + 1
    }
    print ".Lstrs:"
    print "    .asciz \"monitor.img\""
    for (i = 1; i <= n; i++) printf "    .asciz \"%s\"\n", esc(s[i])
    print "    .size g_MonSymTable, . - g_MonSymTable"
    print "    .section .note.GNU-stack,\"\",@progbits"
  }'
