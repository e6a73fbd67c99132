#!/usr/bin/env bash
# The Debian source package: dpkg-buildpackage -S (unsigned) on a copy of the tree in a scratch
# folder, with no warning, lintian clean on it, and its tarball holding the tree's files and no
# build folder.
# Usage: debsrc.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source "$(dirname "$0")/treecopy.sh"
copy_tree "$src" "$scratch/linetap"
version=$(cat "$src/VERSION")
# A developer's tree has build folders and git's own: they stay out of the source package.
for f in build/CMakeCache.txt build-arm64/linetap obj-x86_64-linux-gnu/Makefile .git/HEAD; do
    mkdir -p "$scratch/linetap/$(dirname "$f")"
    touch "$scratch/linetap/$f"
done

cd "$scratch/linetap"
if ! dpkg-buildpackage -S -us -uc >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    echo "debsrc: dpkg-buildpackage -S failed"
    exit 1
fi
build_quiet "$scratch/build.log" || { echo "debsrc: the source package's build warned"; exit 1; }
dsc=$scratch/linetap_$version.dsc
[[ -f $dsc && -f $scratch/linetap_$version.tar.xz ]] ||
    { echo "debsrc: no linetap_$version.dsc and .tar.xz:"; ls "$scratch"; exit 1; }
grep -qx 'Testsuite: autopkgtest' "$dsc" || { echo "debsrc: the .dsc names no autopkgtest"; cat "$dsc"; exit 1; }

# The tarball's files are the tree's, less what dpkg-source leaves out by default (.gitignore).
got=$(tar -tJf "$scratch/linetap_$version.tar.xz" | grep -v '/$' | sed 's|^[^/]*/||' | sort)
want=$(cd "$src" && git ls-files 2>/dev/null | grep -v -x -e .gitignore | sort)
if [[ -n $want && $got != "$want" ]]; then
    diff <(echo "$want") <(echo "$got") || true
    echo "debsrc: the source tarball's files differ from the tree's (< tree, > tarball)"
    exit 1
fi

root_opt=()
[[ $(id -u) == 0 ]] && root_opt=(--allow-root)
if ! out=$(lintian "${root_opt[@]}" --fail-on error,warning "$dsc" 2>&1); then
    echo "debsrc: lintian: $out"
    exit 1
fi
[[ -z $out ]] || echo "debsrc: lintian notes: $out"
echo "debsrc: $(basename "$dsc") built and lintian-clean"
