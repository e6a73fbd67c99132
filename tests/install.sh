#!/usr/bin/env bash
# cmake --install into a staging folder: the program, the man page and the completion, and
# nothing else, where a packager expects them.
# Usage: install.sh build-folder source-folder
set -euo pipefail
build=$1 src=$2
source "$(dirname "$0")/texts.sh"
# What the program says without a device: the refusal, then the usage text.
refused=$(text cannot_open)$'\n'$(text usage)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
got=$(cd "$stage" && find . -type f -o -type l | sort)
want="./usr/local/bin/linetap
./usr/local/share/bash-completion/completions/linetap
./usr/local/share/man/man1/linetap.1"
if [[ $got != "$want" ]]; then
    printf 'installed:\n%s\nwant:\n%s\n' "$got" "$want"
    exit 1
fi
[[ -x $stage/usr/local/bin/linetap ]] || { echo "the program is not executable"; exit 1; }
# The page as the build made it, with the release in its title line.
cmp "$build/linetap.1" "$stage/usr/local/share/man/man1/linetap.1"
grep -q "^\.TH LINETAP 1 [0-9-]* \"linetap $(cat "$src/VERSION")\"" "$build/linetap.1" ||
    { echo "man page title: $(head -1 "$build/linetap.1")"; exit 1; }
cmp "$src/src/linetap-completion.bash" "$stage/usr/local/share/bash-completion/completions/linetap"
perm=$(stat -c %a "$stage/usr/local/share/man/man1/linetap.1")
[[ $perm == 644 ]] || { echo "man page mode $perm"; exit 1; }

# The installed program runs: no argument is a start-up error with the usage text.
set +e
err=$("$stage/usr/local/bin/linetap" 2>&1 </dev/null)
rc=$?
set -e
[[ $rc == 1 && $err == "$refused" ]] ||
    { echo "installed program: status $rc, said: $err"; exit 1; }

# Another prefix moves everything with it.
rm -rf "${stage:?}"/*
DESTDIR=$stage cmake --install "$build" --prefix /opt/lt >/dev/null
[[ -f $stage/opt/lt/bin/linetap && -f $stage/opt/lt/share/man/man1/linetap.1 &&
    -f $stage/opt/lt/share/bash-completion/completions/linetap ]] ||
    { echo "prefix /opt/lt:"; (cd "$stage" && find . -type f); exit 1; }
echo "install: tree as expected"
