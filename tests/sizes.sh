#!/usr/bin/env bash
# A size the README gives, held to the binary it names: the row of the README's table of sizes
# whose first cell starts with `NAME` must give BINARY's size in KiB, rounded to one decimal as
# the table rounds it. A figure that passes was made from that very binary; one that a change of
# the program has made stale fails, with the figure and date to write. The row names the
# compiler the figure is for: another one gives another size, and the check is skipped.
# Usage: sizes.sh README NAME BINARY COMPILER-VERSION
set -uo pipefail
readme=$1 name=$2 bin=$3 compiler=$4
[ -f "$bin" ] || { echo "skipped: no binary at $bin"; exit 77; }
row=$(grep -F "| \`$name\`" "$readme")
[ "$(grep -c . <<<"$row")" = 1 ] || { echo "sizes: no one row for \`$name\` in $readme"; exit 1; }
IFS='|' read -r _ _ figure _ made_by _ <<<"$row"
figure=$(xargs <<<"$figure") made_by=$(xargs <<<"$made_by")
if [ "$made_by" != "g++ $compiler" ]; then
    echo "skipped: the figure for $name is $made_by's, this build's is g++ $compiler"
    exit 77
fi
bytes=$(stat -c %s "$bin")
size=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }')
if [ "$figure" != "$size" ]; then
    echo "sizes: the README says $name is $figure KiB; it is $size KiB ($bytes bytes)"
    echo "sizes: write $size and $(date -u +%F) in its row"
    exit 1
fi
echo "sizes: $name is $size KiB ($bytes bytes), as the README says"
