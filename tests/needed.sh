#!/usr/bin/env bash
# Checks that a built linetap needs the C library alone: libc.so.6 once, and beside it the C
# library's own loader only where the stack protector's guard lives there (the binary imports
# __stack_chk_guard: arm64, 32-bit ARM, MIPS, RISC-V), never any other library. With "static",
# it needs nothing at all: no loader (PT_INTERP), no library, no symbol left to bind; what
# dynamic section a static PIE has is for relocating itself. Every build's binary is checked
# with it, and so is the program in each package (tests/deb.sh, tests/rpm.sh).
# Usage: tests/needed.sh path/to/linetap [static]
set -uo pipefail
bin=$1
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
needed=$(readelf -dW "$bin" | grep -Eo "\(NEEDED\).*\[[^]]+\]" | grep -Eo "\[[^]]+\]" | tr -d '[]')
echo "needed: $(tr '\n' ' ' <<<"$needed")"
if [ "${2:-}" = static ]; then
    interp=$(readelf -lW "$bin" | grep -c "INTERP")
    imports=$(readelf --dyn-syms -W "$bin" | awk '{ for (i = 1; i < NF; i++) if ($i == "UND") print }' | wc -l)
    [ "$interp" = 0 ] || { echo "FAIL it names a loader (PT_INTERP)"; exit 1; }
    [ -z "$needed" ] || { echo "FAIL it needs libraries"; exit 1; }
    [ "$imports" = 0 ] || { echo "FAIL $imports symbols are left for a loader to bind"; exit 1; }
    echo "ok   static: no loader, no library, nothing to bind"
    exit 0
fi
libc=$(grep -cx 'libc\.so\.6' <<<"$needed")
loader=$(grep -Ex '(ld-linux[-a-z0-9_.]*|ld|ld64)\.so\.[0-9]+' <<<"$needed")
bad=$(grep -Evx 'libc\.so\.6|(ld-linux[-a-z0-9_.]*|ld|ld64)\.so\.[0-9]+' <<<"$needed")
guard=$(readelf --dyn-syms -W "$bin" |
    awk '{ for (i = 1; i < NF; i++) if ($i == "UND" && $(i + 1) ~ /^__stack_chk_guard(@|$)/) print }')
[ "$libc" = 1 ] || { echo "FAIL libc.so.6 is needed $libc times, not once"; exit 1; }
[ -z "$bad" ] || { echo "FAIL more than the C library: $(tr '\n' ' ' <<<"$bad")"; exit 1; }
if [ -n "$loader" ]; then
    [ "$(wc -l <<<"$loader")" = 1 ] || { echo "FAIL more than one loader: $(tr '\n' ' ' <<<"$loader")"; exit 1; }
    [ -n "$guard" ] || { echo "FAIL $loader is needed, but not for the stack protector's guard"; exit 1; }
    echo "ok   only the C library needed, and its loader for __stack_chk_guard"
else
    echo "ok   only the C library needed"
fi
