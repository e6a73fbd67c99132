#!/usr/bin/env bash
# The man page formats without a single warning, under groff and, where it is there, mandoc.
set -u
page=$1
status=0
out=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $out ]]; then
    echo "groff: $out"
    status=1
fi
if command -v mandoc >/dev/null; then
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    if [[ -n $out ]]; then
        echo "mandoc: $out"
        status=1
    fi
fi
# Every section a user looks for, in order.
want="NAME SYNOPSIS DESCRIPTION OPTIONS MENU EXIT STATUS EXAMPLES FILES ENVIRONMENT NOTES BUGS SEE ALSO"
got=$(sed -n 's/^\.SH //p' "$page" | tr -d '"' | tr '\n' ' ' | sed 's/ $//')
if [[ $got != "$want" ]]; then
    echo "sections: [$got], want [$want]"
    status=1
fi
exit $status
