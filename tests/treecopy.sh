# shellcheck shell=bash
# Sourced by the package tests: copy_tree SRC DEST copies the source tree's files (in a git work
# tree, those git knows or would add; elsewhere all but the build folders) into DEST, so that a
# package is built without touching the tree or its parent. build_quiet LOG fails with the lines
# of a package build's log that warn (dpkg's, dh's, CMake's, the compiler's) or that say no test
# was found: the build prints none of them.
copy_tree()
{
    local src=$1 dest=$2
    mkdir -p "$dest"
    if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$src" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
            tar --null -cf - -T -) | tar -xf - -C "$dest"
    else
        cp -a "$src/." "$dest"
        rm -rf "$dest"/build "$dest"/build-* "$dest"/obj-*
    fi
}

build_quiet()
{
    local warned
    warned=$(grep -Ei -e 'warning' -e 'no tests were found' "$1") || return 0
    printf '%s\n' "$warned"
    return 1
}
