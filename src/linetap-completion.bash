# bash completion for linetap: serial devices for the first argument, then the six options and
# the values each one allows.

# Where serial devices live; shell patterns, expanded at each completion.
_linetap_device_patterns=('/dev/ttyUSB*' '/dev/ttyACM*' '/dev/ttyS*' '/dev/serial/by-id/*')

_linetap_values()
{
    case $1 in
    -b) echo 300 1200 2400 4800 9600 19200 38400 57600 115200 ;;
    -p) echo n e o ;;
    -s) echo 1 2 ;;
    -d) echo 7 8 ;;
    -f) echo h s n ;;
    -e) echo l r n ;;
    esac
}

# Bash sorts what a completion offers, which puts 115200 before 300; bash before 4.4 has no
# nosort and shows them sorted.
_linetap_in_order()
{
    compopt -o nosort 2>/dev/null
}

_linetap()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        local p f devs=() adapters=0
        for p in "${_linetap_device_patterns[@]}"; do
            for f in $p; do
                [[ -e $f ]] || continue
                devs+=("$f")
                [[ $p == *ttyS\* ]] || adapters=1
            done
        done
        # One word per path, whatever it holds: a space in a name does not split it.
        for f in "${devs[@]}"; do
            [[ $f == "$cur"* ]] && COMPREPLY+=("$f")
        done
        # Most PCs have ttyS ports whether or not anything is wired to them: with only those, or
        # none that match, any path may be meant (a pseudo-terminal, say), so offer paths too.
        if ((adapters == 0 || ${#COMPREPLY[@]} == 0)); then
            compopt -o filenames 2>/dev/null
            local known
            while IFS= read -r f; do
                for known in "${COMPREPLY[@]}"; do
                    [[ $known == "$f" ]] && continue 2
                done
                COMPREPLY+=("$f")
            done < <(compgen -f -- "$cur")
        fi
        return 0
    fi

    # The value of an option, apart or attached (-b115200).
    if ((COMP_CWORD > 1)) && [[ $prev == -[bpsdfe] ]]; then
        _linetap_in_order
        COMPREPLY=($(compgen -W "$(_linetap_values "$prev")" -- "$cur"))
        return 0
    fi
    if [[ $cur == -[bpsdfe]?* ]]; then
        _linetap_in_order
        local v opt=${cur:0:2} vals=()
        for v in $(_linetap_values "$opt"); do
            vals+=("$opt$v")
        done
        COMPREPLY=($(compgen -W "${vals[*]}" -- "$cur"))
        return 0
    fi

    # The options not given yet.
    local o w i left=()
    for o in -b -p -s -d -f -e; do
        for ((i = 2; i < COMP_CWORD; i++)); do
            w=${COMP_WORDS[i]}
            [[ $w == "$o"* ]] && continue 2
        done
        left+=("$o")
    done
    COMPREPLY=($(compgen -W "${left[*]}" -- "$cur"))
    return 0
}

complete -F _linetap linetap
