#!/usr/bin/env bash
# The bash completion: what it offers for each position, as bash asks for it.
# Usage: completion.sh path/to/completion-script
set -u
source "$1"
fails=0

# compopt works only inside a completion that bash runs; this one records what is asked of it
# and fails like a bash that lacks the option when $compopt_lacks names it.
compopt_asked=
compopt_lacks=
compopt()
{
    compopt_asked+="$* "
    [[ -z $compopt_lacks || " $* " != *" $compopt_lacks "* ]]
}

# Completes the words as typed ('' for an empty last word) and compares with the expected list,
# in any order; check_in_order wants that order, as bash shows it with nosort.
check()
{
    complete_words sort "$@"
}
check_in_order()
{
    complete_words cat "$@"
}
complete_words()
{
    local order=$1 want=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    compopt_asked=
    _linetap
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | $order | tr '\n' ' ')
    want=$(printf '%s\n' $want | $order | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: linetap ${*:2}| offered [$got], want [$want]"
        fails=$((fails + 1))
    fi
}
asked()
{
    if [[ " $compopt_asked" != *" $1 "* ]]; then
        echo "FAIL: $2: compopt was asked for [$compopt_asked], not $1"
        fails=$((fails + 1))
    fi
}

[[ $(complete -p linetap) == "complete -F _linetap linetap" ]] || { echo "FAIL: not registered"; fails=$((fails + 1)); }

# The default places, as the script names them.
[[ "${_linetap_device_patterns[*]}" == "/dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*" ]] ||
    { echo "FAIL: device patterns are ${_linetap_device_patterns[*]}"; fails=$((fails + 1)); }

# Devices in a scratch /dev of our own.
dev=$(mktemp -d)
trap 'rm -rf "$dev"' EXIT
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyUSB0" "$dev/ttyUSB1" "$dev/ttyACM0" "$dev/ttyS0" "$dev/serial/by-id/usb-FTDI_A1-if00-port0" "$dev/other"
_linetap_device_patterns=("$dev/ttyUSB*" "$dev/ttyACM*" "$dev/ttyS*" "$dev/serial/by-id/*" "$dev/none*")

check "$dev/ttyUSB0 $dev/ttyUSB1 $dev/ttyACM0 $dev/ttyS0 $dev/serial/by-id/usb-FTDI_A1-if00-port0" linetap ''
check "$dev/ttyUSB0 $dev/ttyUSB1" linetap "$dev/ttyU"
check "$dev/other" linetap "$dev/oth"
# A path with a space stays one word.
touch "$dev/my port"
COMP_WORDS=(linetap "$dev/my")
COMP_CWORD=1
_linetap
if [[ ${#COMPREPLY[@]} != 1 || ${COMPREPLY[0]} != "$dev/my port" ]]; then
    echo "FAIL: linetap $dev/my| offered $(printf '[%s] ' "${COMPREPLY[@]}"), want [$dev/my port]"
    fails=$((fails + 1))
fi
rm "$dev/my port"
check "-b -p -s -d -f -e" linetap "$dev/ttyUSB0" ''
check "-b -p -s -d -f -e" linetap "$dev/ttyUSB0" '-'
# Rates in numeric order, as bash shows them once told not to sort; sorted as text by an older
# bash that has no nosort, but all of them.
rates="300 1200 2400 4800 9600 19200 38400 57600 115200"
check_in_order "$rates" linetap "$dev/ttyUSB0" -b ''
asked "-o nosort" "-b"
check_in_order "1200 19200 115200" linetap "$dev/ttyUSB0" -b 1
check_in_order "-b1200 -b19200 -b115200" linetap "$dev/ttyUSB0" -b1
asked "-o nosort" "-b attached"
compopt_lacks=nosort
check "$rates" linetap "$dev/ttyUSB0" -p n -b ''
compopt_lacks=
check "115200" linetap "$dev/ttyUSB0" -b 11
check "n e o" linetap "$dev/ttyUSB0" -p ''
check "1 2" linetap "$dev/ttyUSB0" -s ''
check "7 8" linetap "$dev/ttyUSB0" -d ''
check "h s n" linetap "$dev/ttyUSB0" -f ''
check "l r n" linetap "$dev/ttyUSB0" -e ''
check "-e" linetap "$dev/ttyUSB0" -b 9600 -p n -s 1 -d 8 -f n ''
check "-p -s -f -e" linetap "$dev/ttyUSB0" -b9600 -d 8 ''
check "-f -e" linetap "$dev/ttyUSB0" -b 9600 -p n -s 1 -d 8 -
check "-d" linetap "$dev/ttyUSB0" -d
check "-d" linetap "$dev/ttyUSB0" -b 1 -d
check "-b57600" linetap "$dev/ttyUSB0" -b57

# With only ttyS ports, which most PCs have wired or not, any path may be meant: a
# pseudo-terminal under pts/, say. Paths come as file names, so a folder gets its slash.
rm -rf "${dev:?}"/*
mkdir "$dev/pts"
touch "$dev/ttyS0" "$dev/ttyS1" "$dev/pts/3"
check "$dev/ttyS0 $dev/ttyS1 $dev/pts" linetap "$dev/"
asked "-o filenames" "ttyS only"
check "$dev/pts/3" linetap "$dev/pts/"
check "$dev/ttyS0 $dev/ttyS1" linetap "$dev/tty"
cd "$dev/pts" || exit 1
check "$dev/ttyS0 $dev/ttyS1 3" linetap ''
cd - >/dev/null || exit 1
# An adapter beside them: the devices alone again, as above.
touch "$dev/ttyACM0"
check "$dev/ttyACM0 $dev/ttyS0 $dev/ttyS1" linetap "$dev/"

if ((fails)); then
    echo "$fails completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
