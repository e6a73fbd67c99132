#!/usr/bin/env bash
# The bash completion: what it offers for each position, as bash asks for it.
# Usage: completion.sh path/to/completion-script
set -u
source "$1"
fails=0

# Completes the words as typed ('' for an empty last word) and compares with the expected list.
check()
{
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _linetap
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$(printf '%s\n' $want | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: linetap ${*:2}| offered [$got], want [$want]"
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
check "-b -p -s -d -f -e" linetap "$dev/ttyUSB0" ''
check "-b -p -s -d -f -e" linetap "$dev/ttyUSB0" '-'
check "300 1200 2400 4800 9600 19200 38400 57600 115200" linetap "$dev/ttyUSB0" -b ''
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

if ((fails)); then
    echo "$fails completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
