# shellcheck shell=bash
# Sourced by the scripts that compare with linetap's texts: text NAME prints the text NAME of
# tests/texts with its escapes undone (printf's %b undoes \n, \t and \\, the only ones there).
# A command substitution of it loses the text's final newlines.
linetap_texts=$(dirname "${BASH_SOURCE[0]}")/texts
text()
{
    local line
    line=$(grep -m1 "^$1 \"" "$linetap_texts") ||
        { echo "tests/texts has no text $1" >&2; return 1; }
    line=${line#"$1 \""}
    printf '%b' "${line%\"}"
}
