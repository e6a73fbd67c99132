#!/usr/bin/env bash
# Checks that linetap, started as the glibc 2.42 variants start it (the recorder and the fault
# shim preloaded, through 2.42's loader when one is given), runs on the C library in DEST and on
# no other: the libraries the loader initialises hold DEST's libc.so.6 and no libc.so beside it.
# Usage: tests/glibc242.sh DEST linetap libtermrec.so libfaultshim.so [LOADER LIBRARY-PATH]
set -uo pipefail
dest=$1 bin=$2 rec=$3 shim=$4
prefix=()
[ $# -lt 6 ] || prefix=("$5" --library-path "$6")
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
libs=$({ LD_DEBUG=libs LD_PRELOAD="$rec:$shim" "${prefix[@]}" "$bin" </dev/null 2>&1 >/dev/null ||
    true; } | sed -n 's/.*calling init: //p' | sort -u)
mapfile -t inits <<<"$libs"
printf 'init: %s\n' "${inits[@]}"
grep -qx "$dest/usr/lib/libc.so.6" <<<"$libs" || { echo "FAIL not started on $dest's libc"; exit 1; }
others=$(grep -v "^$dest/" <<<"$libs" | grep 'libc\.so')
[ -z "$others" ] || { echo "FAIL another libc too: $others"; exit 1; }
echo "ok   on $dest's libc alone"
