#!/usr/bin/env bash
# Static analysis of src/: clang-tidy with the checks of .clang-tidy, or cppcheck; or the layout
# of every C and C++ file against .clang-format. Any finding fails.
# Usage: tests/lint.sh clang-tidy|cppcheck|format
set -euo pipefail
cd "$(dirname "$0")/.."
case "$1" in
clang-tidy)
    tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
    # The program's own flags, for both architectures.
    for arch in --target=x86_64-linux-gnu --target=i686-linux-gnu; do
        "$tidy" --quiet src/linetap.cpp src/mux.cpp src/menu.cpp -- \
            -std=c++17 "$arch" -Isrc -O2 -D_FORTIFY_SOURCE=2 -fno-exceptions -fno-rtti
    done
    ;;
cppcheck)
    for platform in unix64 unix32; do
        cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --platform="$platform" \
            --enable=warning,style,performance,portability --inconclusive \
            --suppressions-list=tests/cppcheck.supp -Isrc src/
    done
    ;;
format)
    mapfile -t files < <(find src tests tools fuzz bench -type f \( -name '*.c' -o -name '*.cpp' \
        -o -name '*.h' \) | sort)
    clang-format-14 --dry-run -Werror "${files[@]}"
    ;;
*)
    echo "usage: $0 clang-tidy|cppcheck|format" >&2
    exit 2
    ;;
esac
echo "$1: no findings"
