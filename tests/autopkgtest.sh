#!/usr/bin/env bash
# The package's autopkgtest (debian/tests), run by autopkgtest's null runner: the source and
# binary packages built from a copy of the tree in a scratch folder, the .deb installed on this
# machine, debian/tests/pty-session run by autopkgtest against the installed program, and the
# package purged again at the end, whatever happened. Needs root, and a machine where linetap is not installed already, so that
# nobody's own installation is replaced; otherwise it says so and is skipped.
# Usage: autopkgtest.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
[[ $(id -u) == 0 ]] || { echo "autopkgtest: the null runner installs the package: needs root, skipped"; exit 77; }
# One run at a time on this machine, whichever tree it comes from: dpkg's lock would fail the
# second, and its purge would pull the program from under the first.
exec {lock}>/run/lock/linetap-autopkgtest.lock
flock "$lock"
if dpkg-query -W -f '${db:Status-Status}' linetap 2>/dev/null | grep -qv '^not-installed$'; then
    echo "autopkgtest: a linetap package is installed on this machine already: skipped"
    exit 77
fi
scratch=$(mktemp -d)
# Runs a command that takes dpkg's lock, again while another program on the machine (apt,
# another package's install) holds it, for up to five minutes; its output goes to $scratch/out.
locked_retry()
{
    local i
    for ((i = 0; i < 100; i++)); do
        "$@" >"$scratch/out" 2>&1 && return 0
        grep -q -e 'dpkg frontend lock' -e 'dpkg status database is locked' "$scratch/out" || return 1
        sleep 3
    done
    return 1
}
cleanup()
{
    if dpkg-query -W -f '${db:Status-Status}' linetap 2>/dev/null | grep -qv '^not-installed$'; then
        locked_retry dpkg --purge linetap ||
            { cat "$scratch/out"; echo "autopkgtest: could not purge linetap again"; }
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
source "$(dirname "$0")/treecopy.sh"
copy_tree "$src" "$scratch/linetap"
version=$(cat "$src/VERSION")

cd "$scratch/linetap"
if ! dpkg-buildpackage -us -uc >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    echo "autopkgtest: dpkg-buildpackage failed"
    exit 1
fi
cd "$scratch"
# Installed here by dpkg, not handed to autopkgtest: given a .deb, the null runner serves it from
# an apt source of its own and, once done, puts apt back with an apt-get update from the
# network. Given none, it checks the test's Depends against what is installed.
locked_retry dpkg -i "linetap_${version}_$(dpkg --print-architecture).deb" ||
    { cat "$scratch/out"; echo "autopkgtest: dpkg -i failed"; exit 1; }
set +e
locked_retry autopkgtest --no-built-binaries "linetap_$version.dsc" -- null </dev/null
rc=$?
set -e
mv "$scratch/out" "$scratch/test.log"
summary=$(sed -n '/@@@@ summary/,$p' "$scratch/test.log")
if [[ $rc != 0 || $(grep -c ' PASS' <<<"$summary") == 0 || $summary == *FAIL* ]]; then
    cat "$scratch/test.log"
    echo "autopkgtest: status $rc"
    exit 1
fi
grep -q '^all checks passed$' "$scratch/test.log" || { cat "$scratch/test.log"; exit 1; }
echo "autopkgtest: $(grep ' PASS' <<<"$summary" | tr -s ' ')"
