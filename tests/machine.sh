#!/usr/bin/env bash
# Checks that a built linetap is a program of the architecture it was built for, from its ELF
# header (readelf -h): the class, the byte order, the machine and, where one machine has two
# ABIs, the flag that tells them apart, each compared with the value readelf prints for it.
# Usage: tests/machine.sh path/to/linetap ARCH
set -uo pipefail
bin=$1
arch=$2
[ -f "$bin" ] || { echo "skipped: no binary at $bin: build its preset first"; exit 77; }
#        arch      class  byte order       machine                          flags (a word of)
table="  x86_64    ELF64  little endian    Advanced Micro Devices X86-64    -
         i386      ELF32  little endian    Intel 80386                      -
         arm64     ELF64  little endian    AArch64                          -
         armel     ELF32  little endian    ARM                              soft-float ABI
         armhf     ELF32  little endian    ARM                              hard-float ABI
         mipsel    ELF32  little endian    MIPS R3000                       o32
         mips64el  ELF64  little endian    MIPS R3000                       mips64r2
         ppc64el   ELF64  little endian    PowerPC64                        abiv2
         riscv64   ELF64  little endian    RISC-V                           double-float ABI
         s390x     ELF64  big endian       IBM S/390                        -"
row=$(awk -v a="$arch" '$1 == a' <<<"$table")
[ -n "$row" ] || { echo "FAIL no row for the architecture $arch"; exit 1; }
# The columns are two or more spaces apart.
IFS=$'\t' read -r _ class order machine flags < <(sed -E 's/^ +//; s/  +/\t/g' <<<"$row")
header=$(readelf -hW "$bin")
field() { sed -n "s/^ *$1: *//p" <<<"$header"; }
failed=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok   $1: $2"
    else
        echo "FAIL $1: '$2', not '$3'"
        failed=1
    fi
}
check class "$(field Class)" "$class"
check "byte order" "$(field Data)" "2's complement, $order"
check machine "$(field Machine)" "$machine"
if [ "$flags" != - ]; then
    got=$(field Flags)
    if [[ "$got," == *", $flags,"* ]]; then
        echo "ok   flags: $got"
    else
        echo "FAIL flags: '$got' say nothing of '$flags'"
        failed=1
    fi
fi
exit $failed
