# bash completion of the nerix client: commands, the options each command
# takes, the command names `help` takes, local files for put's FILE, for
# capture's -o, decode's and replay's FILE and for --root, instance names (asked of the running service manager through
# `nerix services`) and names inside the served tree (asked of the instance
# through `nerix ls`). A question to the service runs with a short --timeout
# and answers nothing when it fails.

# Adds each line of standard input that starts with $1 to COMPREPLY (whole
# lines: names may hold spaces).
_nerix_offer() {
    local line
    while IFS= read -r line; do
        [[ -n "$line" && "$line" == "$1"* ]] && COMPREPLY+=("$line")
    done
}

# The instance names `nerix services` lists; $1 is the nerix program.
_nerix_instances() {
    local line
    "$1" --timeout 2000 services 2>/dev/null | while IFS= read -r line; do
        line="${line% pid *}"
        printf '%s\n' "${line#*::INerix/}"
    done
}

# The entries of the served directory $1 as `nerix ls` prints them, each
# directory with a / after it; the rest of the arguments are the nerix
# program with the options of the line that choose the service.
_nerix_entries() {
    local dir="$1" line
    # mode, size (right-aligned), date, time, name
    local listed='^([^ ]+) +[^ ]+ [^ ]+ [^ ]+ (.*)$'
    shift
    "$@" --timeout 2000 ls -- "$dir" 2>/dev/null | while IFS= read -r line; do
        if [[ "$line" =~ $listed ]]; then
            if [[ "${BASH_REMATCH[1]}" == d* ]]; then
                printf '%s/\n' "${BASH_REMATCH[2]}"
            else
                printf '%s\n' "${BASH_REMATCH[2]}"
            fi
        fi
    done
}

_nerix() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if ((COMP_CWORD > 0)); then
        prev="${COMP_WORDS[COMP_CWORD - 1]}"
    fi
    local commands="ls put cat rm mkdir services ping describe dump watch capture decode replay help"
    local global="--instance --passthrough --root --json --timeout --wait --version --help -h --"
    local program="${COMP_WORDS[0]}"

    # The command is the first word that is neither an option nor an
    # option's value; the options that choose the service go with every
    # question asked of it.
    local command="" i word ended="" position=0
    local -a nerix=("$program")
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ -n "$ended" || "$word" != -* ]]; then
            if [[ -z "$command" ]]; then
                command="$word"
            else
                ((position++))
            fi
            continue
        fi
        case "$word" in
            --) ended=1 ;;
            --instance | --root)
                nerix+=("$word" "${COMP_WORDS[i + 1]}")
                ((i++))
                ;;
            --timeout | --mode | -o | --count | --duration) ((i++)) ;;
            # Its value is optional: only a number is one.
            --wait) [[ "${COMP_WORDS[i + 1]}" =~ ^[0-9]+$ ]] && ((i++)) ;;
            --instance=* | --root=* | --passthrough) nerix+=("$word") ;;
        esac
    done

    case "$prev" in
        --root)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --instance)
            COMPREPLY=()
            _nerix_offer "$cur" < <(_nerix_instances "$program")
            return
            ;;
        -o)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --timeout | --mode | --count | --duration)
            COMPREPLY=()
            return
            ;;
    esac

    if [[ -z "$ended" && "$cur" == -* ]]; then
        local own=""
        case "$command" in
            ls | cat) own="--escaped" ;;
            put) own="--escaped --mode --append" ;;
            rm) own="--escaped -r --recursive" ;;
            mkdir) own="--escaped --mode -p --parents" ;;
            capture) own="-o --count --duration" ;;
            replay) own="--pace" ;;
        esac
        COMPREPLY=($(compgen -W "$global $own" -- "$cur"))
        return
    fi
    if [[ -z "$command" || "$command" == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi

    # What the word at the cursor is: a served directory, a name in the
    # directory before it, an instance or a local file.
    local what=""
    case "$command:$position" in
        ls:0 | mkdir:0 | put:0 | cat:0 | rm:0) what=dir ;;
        put:1 | cat:1 | rm:1) what=name ;;
        put:2 | decode:0 | replay:0) what=file ;;
        describe:0 | dump:0 | capture:0 | replay:1) what=instance ;;
    esac
    COMPREPLY=()
    case "$what" in
        dir)
            # One level at a time: the directories in the one the word
            # names so far, with that part in front.
            local parent=""
            if [[ "$cur" == */* ]]; then
                parent="${cur%/*}/"
            fi
            local entry
            _nerix_offer "$cur" < <(_nerix_entries "$parent" "${nerix[@]}" |
                while IFS= read -r entry; do
                    [[ "$entry" == */ ]] && printf '%s\n' "$parent$entry"
                done)
            compopt -o nospace 2>/dev/null
            ;;
        name)
            _nerix_offer "$cur" < <(_nerix_entries "${COMP_WORDS[COMP_CWORD - 1]}" "${nerix[@]}" |
                sed 's|/$||')
            ;;
        file) COMPREPLY=($(compgen -f -- "$cur")) ;;
        instance) _nerix_offer "$cur" < <(_nerix_instances "$program") ;;
    esac
}

complete -F _nerix nerix
