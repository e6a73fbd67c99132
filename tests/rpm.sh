#!/usr/bin/env bash
# The RPM: built by the README's commands (tools/dist, then rpmbuild -tb --nodeps on the
# tarball) in a scratch folder, the tree left as it was, its files and dependencies read from
# the package, the program unpacked and run. Debian's rpm database lists none of the build
# tools, so BuildRequires is not checked here (without --nodeps rpmbuild stops, status 11).
# Usage: rpm.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
source "$(dirname "$0")/texts.sh"
# What the program says without a device: the refusal, then the usage text.
refused=$(text cannot_open)$'\n'$(text usage)
git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    { echo "rpm: $src is no git work tree, and tools/dist archives one: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(cat "$src/VERSION")

# The README's commands, run as written from a folder of their own, with a home of their own
# for ~/rpmbuild.
mkdir "$scratch/home" "$scratch/db"
before=$(git -C "$src" status --porcelain)
"$src/tools/dist" "$scratch/build" >/dev/null
if ! (cd "$scratch" && HOME=$scratch/home rpmbuild -tb --nodeps build/linetap-*.tar.gz) \
        >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    echo "rpm: rpmbuild -tb --nodeps failed"
    exit 1
fi
[[ $(git -C "$src" status --porcelain) == "$before" ]] ||
    { echo "rpm: the tree changed:"; git -C "$src" status --porcelain; exit 1; }
rpmopts=(--dbpath "$scratch/db")

# The distribution's flags are all on the program's compile line.
line=$(grep -E ' -c [^ ]*src/linetap\.cpp' "$scratch/build.log" | head -1)
for f in $(rpm "${rpmopts[@]}" --eval '%{optflags}'); do
    [[ " $line " == *" $f "* ]] || { echo "rpm: $f missing from: $line"; exit 1; }
done

pkg=$(ls "$scratch"/home/rpmbuild/RPMS/*/linetap-"$version"-*.rpm)
query()
{
    rpm "${rpmopts[@]}" -qp "$@" "$pkg"
}
# What cmake --install puts under /usr, the licence, and the changes; rpm adds the build-id
# link that tells debuggers where the program's symbols are.
got=$(query --qf '[%{FILENAMES} %{FILEMODES:perms}\n]' | grep -v '^/usr/lib/\.build-id' |
    sed 's|/linetap\.1\.gz |/linetap.1 |')
want="/usr/bin/linetap -rwxr-xr-x
/usr/share/bash-completion/completions/linetap -rw-r--r--
/usr/share/doc/linetap-$version drwxr-xr-x
/usr/share/doc/linetap-$version/NEWS -rw-r--r--
/usr/share/licenses/linetap-$version drwxr-xr-x
/usr/share/licenses/linetap-$version/LICENSE -rw-r--r--
/usr/share/man/man1/linetap.1 -rw-r--r--"
if [[ $(sort <<<"$got") != "$want" ]]; then
    printf 'rpm: files:\n%s\nwant:\n%s\n' "$got" "$want"
    exit 1
fi
[[ $(query --qf '%{LICENSE}') == MIT ]] || { echo "rpm: licence $(query --qf '%{LICENSE}')"; exit 1; }

# Only the C library, and the dynamic loader that comes with it.
extra=$(query --requires | grep -v -e '^libc\.so\.6(' -e '^rtld(GNU_HASH)$' -e '^rpmlib(' || true)
[[ -z $extra ]] || { echo "rpm: needs more than the C library: $extra"; exit 1; }
query --requires | grep -q '^libc\.so\.6()(64bit)$' ||
    { echo "rpm: no dependency on libc.so.6"; query --requires; exit 1; }
# The completion needs bash-completion, which the package names without requiring it.
[[ $(query --suggests) == bash-completion ]] || { echo "rpm: suggests $(query --suggests)"; exit 1; }

root=$scratch/root
mkdir "$root"
(cd "$root" && rpm2cpio "$pkg" | cpio -idm --quiet)
cmp "$root/usr/share/bash-completion/completions/linetap" "$src/src/linetap-completion.bash"
cmp "$root/usr/share/licenses/linetap-$version/LICENSE" "$src/LICENSE"
man=$root/usr/share/man/man1/linetap.1
page=$(sed "s/@PROJECT_VERSION@/$version/" "$src/src/linetap.1")
if [[ -f $man.gz ]]; then cmp <(zcat "$man.gz") <(echo "$page"); else cmp "$man" <(echo "$page"); fi
needed=$("$src/tests/needed.sh" "$root/usr/bin/linetap") || { echo "rpm: $needed"; exit 1; }
set +e
err=$("$root/usr/bin/linetap" 2>&1 </dev/null)
rc=$?
set -e
[[ $rc == 1 && $err == "$refused" ]] ||
    { echo "rpm: packaged program: status $rc, said: $err"; exit 1; }
echo "rpm: $(basename "$pkg") built and its files as expected"
