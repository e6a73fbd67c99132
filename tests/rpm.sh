#!/usr/bin/env bash
# The RPM: built with rpmbuild from a tarball of the source tree in a scratch folder (so the tree
# stays clean), its files and dependencies read from the package, the program unpacked and run.
# Debian's rpm database lists none of the build tools, so BuildRequires is not checked here.
# Usage: rpm.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# rpmbuild's recipe, the one file of packaging/rpm/.
recipe=$(find "$src/packaging/rpm" -maxdepth 1 -type f)

version=$(sed -n 's/^Version: *//p' "$recipe")
project=$(sed -n 's/^project(linetap VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ $version == "$project" ]] || { echo "rpm: the recipe has version $version, CMakeLists.txt $project"; exit 1; }

top=linetap-$version
mkdir "$scratch/$top"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -cf - -T -) | tar -xf - -C "$scratch/$top"
else
    cp -a "$src/." "$scratch/$top"
    rm -rf "$scratch/$top"/build "$scratch/$top"/build-*
fi
tar -C "$scratch" -czf "$scratch/$top.tar.gz" "$top"

mkdir "$scratch/tmp"
rpmopts=(--define "_topdir $scratch/rpmbuild" --define "_sourcedir $scratch"
         --define "_tmppath $scratch/tmp" --dbpath "$scratch/db")
if ! rpmbuild -bb --nodeps "${rpmopts[@]}" --define '_smp_mflags -j4' "$recipe" \
        >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    echo "rpm: rpmbuild failed"
    exit 1
fi

# The distribution's flags are all on the program's compile line.
line=$(grep -E ' -c [^ ]*src/linetap\.cpp' "$scratch/build.log" | head -1)
for f in $(rpm "${rpmopts[@]}" --eval '%{optflags}'); do
    [[ " $line " == *" $f "* ]] || { echo "rpm: $f missing from: $line"; exit 1; }
done

pkg=$(ls "$scratch"/rpmbuild/RPMS/*/linetap-"$version"-*.rpm)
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

root=$scratch/root
mkdir "$root"
(cd "$root" && rpm2cpio "$pkg" | cpio -idm --quiet)
cmp "$root/usr/share/bash-completion/completions/linetap" "$src/tools/linetap-completion.bash"
cmp "$root/usr/share/licenses/linetap-$version/LICENSE" "$src/LICENSE"
man=$root/usr/share/man/man1/linetap.1
if [[ -f $man.gz ]]; then cmp <(zcat "$man.gz") "$src/src/linetap.1"; else cmp "$man" "$src/src/linetap.1"; fi
needed=$(readelf -d "$root/usr/bin/linetap" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || { echo "rpm: the program needs: $needed"; exit 1; }
set +e
err=$("$root/usr/bin/linetap" 2>&1 </dev/null)
rc=$?
set -e
[[ $rc == 1 && $err == "Cannot open device"$'\n'"Usage: linetap device [options]"* ]] ||
    { echo "rpm: packaged program: status $rc, said: $err"; exit 1; }
echo "rpm: $(basename "$pkg") built and its files as expected"
