#!/usr/bin/env bash
# Checks that a built linetap needs the C library alone: libc.so.6, and on some architectures
# the C library's own loader, which holds the stack protector's guard there.
# Usage: tests/needed.sh path/to/linetap
set -uo pipefail
bin=$1
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
needed=$(readelf -dW "$bin" | grep -Eo "\(NEEDED\).*\[[^]]+\]" | grep -Eo "\[[^]]+\]" | tr -d '[]')
bad=$(grep -Ev '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|ld\.so\.1)$' <<<"$needed")
echo "needed: $(tr '\n' ' ' <<<"$needed")"
grep -qx 'libc.so.6' <<<"$needed" || { echo "FAIL libc.so.6 is not needed"; exit 1; }
[ -z "$bad" ] || { echo "FAIL more than the C library: $(tr '\n' ' ' <<<"$bad")"; exit 1; }
echo "ok   only the C library needed"
