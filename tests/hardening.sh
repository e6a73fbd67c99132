#!/usr/bin/env bash
# Checks the hardening of a built linetap from the binary itself: PIE, full RELRO, a stack
# that is not executable, the stack protector and fortified calls in use, and the C library
# as the only library. Usage: tests/hardening.sh path/to/linetap
set -uo pipefail
bin=$1
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
header=$(readelf -hW "$bin")
dynamic=$(readelf -dW "$bin")
segments=$(readelf -lW "$bin")
code=$(objdump -d --no-show-raw-insn "$bin")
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
check "stack protector called (__stack_chk_fail)" 'grep -Eq "call.*<__stack_chk_fail" <<<"$code"'
fortified=$(grep -Eo "call.*<__[a-z_]+_chk@plt>" <<<"$code" | grep -Eo "__[a-z_]+_chk" | sort -u | tr '\n' ' ')
check "fortified calls (${fortified:-none})" '[ -n "$fortified" ]'
needed=$(grep -Eo "\(NEEDED\).*\[[^]]+\]" <<<"$dynamic" | grep -Eo "\[[^]]+\]" | tr -d '[]' | tr '\n' ' ')
check "only the C library needed (${needed})" '[ "$needed" = "libc.so.6 " ]'
exit $failed
