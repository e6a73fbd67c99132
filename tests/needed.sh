#!/usr/bin/env bash
# Checks that a built linetap needs the C library alone: libc.so.6, and on some architectures
# the C library's own loader, which holds the stack protector's guard there. With "static", it
# needs nothing at all: no loader (PT_INTERP), no library, no symbol left to bind; what dynamic
# section a static PIE has is for relocating itself.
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
bad=$(grep -Ev '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|ld\.so\.1)$' <<<"$needed")
grep -qx 'libc.so.6' <<<"$needed" || { echo "FAIL libc.so.6 is not needed"; exit 1; }
[ -z "$bad" ] || { echo "FAIL more than the C library: $(tr '\n' ' ' <<<"$bad")"; exit 1; }
echo "ok   only the C library needed"
