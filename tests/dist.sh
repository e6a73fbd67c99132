#!/usr/bin/env bash
# The release folder as tools/dist makes it, into a scratch folder: the source tarball, one
# static binary for each architecture of ARCHES that Debian's musl covers, named by the version
# and the architecture, and SHA256SUMS of exactly those; each binary is of its architecture,
# needs nothing (tests/needed.sh static) and, run under its qemu-user without a device, gives
# the refusal and the usage text with status 1. The tree is left as it was.
# Usage: dist.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/texts.sh"
refused=$(text cannot_open)$'\n'$(text usage)
git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    { echo "dist: $src is no git work tree, and tools/dist archives one: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(cat "$src/VERSION")
failed=0
fail() { echo "FAIL $*"; failed=1; }

before=$(git -C "$src" status --porcelain)
"$src/tools/dist" "$scratch/release" >"$scratch/printed" 2>"$scratch/build.log" ||
    { cat "$scratch/build.log"; echo "FAIL tools/dist failed"; exit 1; }
[[ $(git -C "$src" status --porcelain) == "$before" ]] ||
    { echo "FAIL the tree changed:"; git -C "$src" status --porcelain; exit 1; }
cd "$scratch/release"

# The names: the tarball, a binary per architecture with musl, the sums, and nothing else.
mapfile -t rows < <(awk '/^[a-z0-9]/ && $4 != "-" { print $1, $3 }' "$src/ARCHES")
want=("linetap-$version.tar.gz")
for row in "${rows[@]}"; do want+=("linetap-$version-${row%% *}"); done
[ ${#rows[@]} = 9 ] || fail "ARCHES names ${#rows[@]} architectures with musl, not 9"
got=$(ls | sort)
expected=$(printf '%s\n' "${want[@]}" SHA256SUMS | sort)
if [ "$got" = "$expected" ]; then
    echo "ok   the files: $(tr '\n' ' ' <<<"$got")"
else
    fail "the files: $(tr '\n' ' ' <<<"$got"), not $(tr '\n' ' ' <<<"$expected")"
fi
[ "$(cat "$scratch/printed")" = "$(printf "$scratch/release/%s\n" "${want[@]}" SHA256SUMS)" ] ||
    fail "tools/dist printed: $(cat "$scratch/printed")"

# The sums: one line for each file but itself, and each true.
listed=$(awk '{ print $2 }' SHA256SUMS | sort)
if [ "$listed" = "$(printf '%s\n' "${want[@]}" | sort)" ]; then
    echo "ok   SHA256SUMS lists each file once"
else
    fail "SHA256SUMS lists: $(tr '\n' ' ' <<<"$listed")"
fi
if sha256sum --quiet -c SHA256SUMS; then echo "ok   every sum holds"; else fail "sha256sum -c SHA256SUMS"; fi

tar -tzf "linetap-$version.tar.gz" >"$scratch/listing"
if grep -qx "linetap-$version/VERSION" "$scratch/listing"; then
    echo "ok   the tarball holds linetap-$version/"
else
    fail "the tarball has no linetap-$version/VERSION"
fi

for row in "${rows[@]}"; do
    arch=${row%% *} qemu=${row##* }
    bin=linetap-$version-$arch
    echo "-- $bin"
    [ -x "$bin" ] || fail "$bin is not executable"
    "$here/machine.sh" "$bin" "$arch" || failed=1
    "$here/needed.sh" "$bin" static || failed=1
    exec=()
    [ "$qemu" = - ] || exec=("/usr/bin/qemu-$qemu-static")
    status=0
    err=$("${exec[@]}" "./$bin" 2>&1 </dev/null) || status=$?
    if [ "$status" = 1 ] && [ "$err" = "$refused" ]; then
        echo "ok   it runs: the refusal and the usage, status 1"
    else
        fail "$bin without a device: status $status, said: $(head -3 <<<"$err")"
    fi
done
exit $failed
