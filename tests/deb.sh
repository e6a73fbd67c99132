#!/usr/bin/env bash
# The Debian package: built from a copy of the source tree in a scratch folder (so the tree and
# its parent stay clean), unpacked into a scratch root, its files checked, lintian clean.
# With a Debian architecture as second argument, the package is cross-built for it
# (dpkg-buildpackage -a) and its program is run under qemu-user. Either build prints no warning.
# Usage: deb.sh source-folder [architecture]
set -euo pipefail
src=$(cd "$1" && pwd)
source "$(dirname "$0")/texts.sh"
# What the program says without a device: the refusal, then the usage text.
refused=$(text cannot_open)$'\n'$(text usage)
host=${2:-$(dpkg --print-architecture)}
cross=()
run=()
if [[ $host != "$(dpkg --print-architecture)" ]]; then
    cross=(-a "$host")
    triple=$(dpkg-architecture -a "$host" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    # The README's cross build: CC names the cross compiler, as dpkg-architecture asks.
    export CC=$triple-gcc
    qemu=$(dpkg-architecture -a "$host" -q DEB_HOST_GNU_CPU 2>/dev/null)
    [[ $qemu == powerpc64le ]] && qemu=ppc64le
    run=("/usr/bin/qemu-$qemu-static" -L "/usr/$triple")
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# dpkg-shlibdeps reads the dependency on the C library from libc6:ARCH. Debian 12's security
# archive has stopped carrying some release architectures (armel, mipsel), so there libc6:ARCH
# cannot stand beside the machine's updated libc6. The cross compiler's copy of the same C
# library stands in, with its shlibs, whose only difference is the ":ARCH" on each package.
stand_in=()
if [[ ${#cross[@]} -gt 0 ]] &&
    ! dpkg-query -W -f='${Status}' "libc6:$host" 2>/dev/null | grep -q 'install ok installed'; then
    shlibs=$(dpkg-query --control-show "libc6-$host-cross" shlibs 2>/dev/null) ||
        { echo "deb: neither libc6:$host nor libc6-$host-cross is installed"; exit 1; }
    stand_in=(env "LD_LIBRARY_PATH=/usr/$triple/lib")
    echo "deb: libc6:$host is not installed: dpkg-shlibdeps reads libc6-$host-cross"
fi

source "$(dirname "$0")/treecopy.sh"
copy_tree "$src" "$scratch/linetap"

cd "$scratch/linetap"
[[ ${#stand_in[@]} -eq 0 ]] || sed "s/^\([^ ]* [^ ]* libc6\):$host /\1 /" <<<"$shlibs" >debian/shlibs.local
if ! "${stand_in[@]}" dpkg-buildpackage "${cross[@]}" -us -uc -b >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    echo "deb: dpkg-buildpackage failed"
    exit 1
fi
# Quiet, and complete: a native build runs its own tests, a cross build skips them as dh skips
# them with nocheck.
build_quiet "$scratch/build.log" || { echo "deb: the package build warned"; exit 1; }
if [[ ${#cross[@]} -eq 0 ]]; then
    grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' "$scratch/build.log" ||
        { cat "$scratch/build.log"; echo "deb: the build ran no tests of its program"; exit 1; }
else
    grep -q 'dh_auto_test" was omitted due to "DEB_BUILD_OPTIONS=nocheck"' "$scratch/build.log" ||
        { cat "$scratch/build.log"; echo "deb: the cross build did not skip its tests"; exit 1; }
fi

# The flags that dpkg-buildflags gives are all on the program's compile line.
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a "$host" -c dpkg-buildflags --get CXXFLAGS)
line=$(grep -E ' -c [^ ]*src/linetap\.cpp' "$scratch/build.log" | head -1)
for f in $flags; do
    [[ " $line " == *" $f "* ]] || { echo "deb: $f missing from: $line"; exit 1; }
done
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a "$host" -c dpkg-buildflags --get LDFLAGS)
link=$(grep -E ' -o linetap( |$)' "$scratch/build.log" | head -1)
for f in $ldflags; do
    [[ " $link " == *" $f "* ]] || { echo "deb: $f missing from: $link"; exit 1; }
done

deb=$(ls "$scratch"/linetap_"$(cat "$src/VERSION")"_"$host".deb)
root=$scratch/root
dpkg -x "$deb" "$root"
got=$(cd "$root" && find . -type f -o -type l | sort)
want="./usr/bin/linetap
./usr/share/bash-completion/completions/linetap
./usr/share/doc/linetap/changelog.Debian.gz
./usr/share/doc/linetap/changelog.gz
./usr/share/doc/linetap/copyright
./usr/share/man/man1/linetap.1.gz"
if [[ $got != "$want" ]]; then
    printf 'deb: files:\n%s\nwant:\n%s\n' "$got" "$want"
    exit 1
fi
cmp <(zcat "$root/usr/share/man/man1/linetap.1.gz") <(sed "s/@PROJECT_VERSION@/$(cat "$src/VERSION")/" "$src/src/linetap.1")
# NEWS is the upstream changelog, debian/changelog the package's.
cmp <(zcat "$root/usr/share/doc/linetap/changelog.gz") "$src/NEWS"
cmp <(zcat "$root/usr/share/doc/linetap/changelog.Debian.gz") "$src/debian/changelog"
cmp "$root/usr/share/bash-completion/completions/linetap" "$src/src/linetap-completion.bash"
cmp "$root/usr/share/doc/linetap/copyright" "$src/debian/copyright"
grep -qx 'License: Expat' "$root/usr/share/doc/linetap/copyright" ||
    { echo "deb: the copyright file names no MIT (Expat) licence"; exit 1; }
needed=$("$src/tests/needed.sh" "$root/usr/bin/linetap") || { echo "deb: $needed"; exit 1; }
# The README's size of the program the .deb ships, stripped.
if [[ $host == amd64 ]]; then
    set +e
    "$src/tests/sizes.sh" "$src/README.md" usr/bin/linetap "$root/usr/bin/linetap" "$(g++ -dumpfullversion)"
    rc=$?
    set -e
    [[ $rc == 0 || $rc == 77 ]] || exit 1
fi
set +e
err=$("${run[@]}" "$root/usr/bin/linetap" 2>&1 </dev/null)
rc=$?
set -e
[[ $rc == 1 && $err == "$refused" ]] ||
    { echo "deb: packaged program: status $rc, said: $err"; exit 1; }
[[ $(dpkg-deb -f "$deb" Architecture) == "$host" ]] ||
    { echo "deb: not built for $host"; dpkg-deb -f "$deb"; exit 1; }
# The completion needs bash-completion, which the package names without requiring it.
[[ $(dpkg-deb -f "$deb" Suggests) == bash-completion ]] ||
    { echo "deb: Suggests is not bash-completion"; dpkg-deb -f "$deb"; exit 1; }
# On libc6 itself: one with an architecture qualifier (libc6:armel) is not a package's.
dpkg-deb -f "$deb" Depends | grep -Eq '^(.*, )?libc6( \(>= [0-9.]+\))?(,|$)' ||
    { echo "deb: no dependency on libc6"; dpkg-deb -f "$deb"; exit 1; }

root_opt=()
[[ $(id -u) == 0 ]] && root_opt=(--allow-root)
if ! out=$(lintian "${root_opt[@]}" --fail-on error "$deb" 2>&1); then
    echo "deb: lintian: $out"
    exit 1
fi
[[ -z $out ]] || echo "deb: lintian notes: $out"
echo "deb: $(basename "$deb") built, unpacked and lintian-clean"
