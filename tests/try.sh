#!/usr/bin/env bash
# The README's first command as a new user meets it, in a real terminal (tmux): the board's
# greeting appears with the release's version, typing reaches it, Ctrl+T opens the menu, 8 ends
# linetap, the board stops and the shell's terminal settings are as they were. Then tools/try
# --crlf, as the README gives it: the board's lines end with CR LF, and each shows with an empty
# line after it.
# Usage: try.sh source-folder
set -euo pipefail
src=$(cd "$1" && pwd)
source "$(dirname "$0")/texts.sh"
main_menu=$(text main_menu)
version=$(cat "$src/VERSION")
sock=linetap-try-$$
tmp=$(mktemp -d)
tm() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT

screen() { tm capture-pane -p -J -S -500 -t try; }
# Waits for the lines $1 in a row on the screen, blanks at the ends of lines aside: the pane
# keeps them only where they were written.
bare() { sed 's/[[:space:]]*$//'; }
wait_for()
{
    local what limit=${2:-20} i
    what=$(bare <<<"$1")
    for ((i = 0; i < limit * 10; i++)); do
        [[ $(screen | bare) == *"$what"* ]] && return 0
        sleep 0.1
    done
    echo "try: no '$what' on the screen after ${limit}s:"
    screen
    exit 1
}

try_board()
{
    local options=$1 want_after=$2
    # A terminal (and tmux server) of its own for each run, so that no text of the run before
    # is on it.
    tm kill-server 2>/dev/null || true
    sock=linetap-try-$$-${options:-plain}
    tm new-session -d -s try -x 200 -y 60 -c "$src" "bash --norc --noprofile"
    rm -f "$tmp/before" "$tmp/status" "$tmp/after"
    tm send-keys -t try "stty -g >$tmp/before; tools/try $options; echo \$? >$tmp/status; stty -g >$tmp/after" Enter

    wait_for "Type help for the commands." 300
    pts=$(screen | sed -n 's/.*a simulated board on \(\/dev\/pts\/[0-9]*\).*/\1/p' | head -1)
    [[ -n $pts ]] || { echo "try: no line path on the screen"; screen; exit 1; }
    # The board names the release that VERSION says.
    screen | grep -qxF "linetap-sim $version: a simulated board on $pts" ||
        { echo "try: the board's greeting does not name linetap-sim $version"; screen; exit 1; }
    wait_for "sim>"
    tm send-keys -t try "help" Enter
    wait_for "Ctrl+C stops a flood"
    tm send-keys -t try "hello" Enter
    wait_for "echo: hello"
    # The line after the answer: the prompt, or with CR LF an empty line first.
    after=$(screen | grep -A1 -x 'echo: hello' | sed -n 2p)
    [[ $after == "$want_after" ]] || { echo "try $options: after 'echo: hello' came '$after'"; screen; exit 1; }
    tm send-keys -t try C-t
    wait_for "$main_menu"
    tm send-keys -t try 8

    for ((i = 0; i < 200; i++)); do
        [[ -s $tmp/after ]] && break
        sleep 0.1
    done
    [[ -s $tmp/after ]] || { echo "try: linetap did not end"; screen; exit 1; }
    [[ $(cat "$tmp/status") == 0 ]] || { echo "try: status $(cat "$tmp/status")"; exit 1; }
    cmp -s "$tmp/before" "$tmp/after" ||
        { echo "try: terminal settings before $(cat "$tmp/before"), after $(cat "$tmp/after")"; exit 1; }
    # No board of this tree runs on (its line's number may already serve another terminal).
    sim=$src/build-try/tools/linetap-sim
    for exe in /proc/[0-9]*/exe; do
        if [[ $(readlink "$exe" 2>/dev/null) == "$sim" ]]; then
            echo "try: the board runs on: ${exe%/exe}"
            exit 1
        fi
    done
}
try_board "" "sim> "
try_board --crlf ""
echo "try: greeting, typing, menu and end as expected"
