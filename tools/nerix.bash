# bash completion of the nerix client: commands, options, the command names
# `help` takes, and local files for put's FILE and for --root. Names inside
# the served tree are not completed: that would call the service on every
# tab.

_nerix() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if ((COMP_CWORD > 0)); then
        prev="${COMP_WORDS[COMP_CWORD - 1]}"
    fi
    local commands="ls put cat rm services ping describe dump watch help"
    local options="--instance --passthrough --root --json --escaped --timeout --wait
        --version --help -h --mode --append --"

    case "$prev" in
        --root)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --instance | --timeout | --mode)
            COMPREPLY=()
            return
            ;;
    esac

    # The command is the first word that is neither an option nor an
    # option's value.
    local command="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        case "$word" in
            --instance | --root | --timeout | --mode) ((i++)) ;;
            -*) ;;
            *)
                command="$word"
                break
                ;;
        esac
    done

    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z "$command" ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ "$command" == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ "$command" == put ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=()
    fi
}

complete -F _nerix nerix
