#!/usr/bin/env bash
# Checks the hardening of a built linetap from the binary itself, with readelf, so that every
# architecture's binary can be read here: PIE, full RELRO, a stack that is not executable, the
# stack protector in use and fortified calls in use. Which libraries it needs is needed.sh's.
# A static binary (musl) imports nothing: there the stack protector is seen in the program's
# own (C++) functions, disassembled by the objdump of its architecture (binutils-TRIPLE, which
# comes with the cross compiler), and fortified calls are not looked for: musl has none.
# Usage: tests/hardening.sh path/to/linetap [glibc|musl [objdump]]
set -uo pipefail
bin=$1
libc=${2:-glibc}
objdump=${3:-objdump}
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
header=$(readelf -hW "$bin")
dynamic=$(readelf -dW "$bin")
segments=$(readelf -lW "$bin")
# The functions the binary takes from shared libraries: the name after "UND" (ppc64's
# symbols carry one more column before it).
imports=$(readelf --dyn-syms -W "$bin" |
    awk '{ for (i = 1; i < NF; i++) if ($i == "UND") { n = $(i + 1); sub(/@.*/, "", n); print n } }' |
    sort -u)
failed=0
check() {
    if eval "$2"; then
        echo "ok   $1"
    else
        echo "FAIL $1"
        failed=1
    fi
}
check "position-independent executable (ET_DYN)" 'grep -Eq "Type:[[:space:]]+DYN" <<<"$header"'
check "position-independent executable (DF_1_PIE)" 'grep -Eq "\(FLAGS_1\).*PIE" <<<"$dynamic"'
check "read-only relocations (GNU_RELRO)" 'grep -q "GNU_RELRO" <<<"$segments"'
check "bound at load (BIND_NOW)" 'grep -Eq "\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" <<<"$dynamic"'
check "stack not executable (GNU_STACK RW)" '[ "$(awk "\$1 == \"GNU_STACK\" { print \$7 }" <<<"$segments")" = RW ]'
if [ "$libc" = musl ]; then
    # The C library is linked in and has its own stack protector: only a C++ function is ours.
    # A call is one line that ends with the callee's name (call, bl, bal, brasl...).
    guarded=$("$objdump" -d --no-show-raw-insn "$bin" |
        awk '/^[0-9a-f]+ <.*>:$/ { f = $2 } / <__stack_chk_fail>$/ && f ~ /^<_Z/ { print f }' |
        sort -u | wc -l)
    check "stack protector called by the program ($guarded functions)" '[ "$guarded" -gt 0 ]'
    echo "n/a  fortified calls: musl has no fortified functions (_FORTIFY_SOURCE does nothing there)"
else
    check "stack protector called (__stack_chk_fail)" 'grep -qx "__stack_chk_fail" <<<"$imports"'
    fortified=$(grep -Ex "__[a-z_]+_chk" <<<"$imports" | tr '\n' ' ')
    check "fortified calls (${fortified:-none})" '[ -n "$fortified" ]'
fi
exit $failed
