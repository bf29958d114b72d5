# bash completion for hushpost(1)                          -*- shell-script -*-
# Completes the commands, the options of hushpost and of each command, and file names
# where a file goes (upload's files and folders, --password-file, -o). Installed as
# share/bash-completion/completions/hushpost, where bash-completion loads it on first use.

# The options of one group that the words from index $1 up to the cursor do not use yet:
# an option may be given only once, and a group holds an option's spellings, or options
# that exclude each other. Stops at "--", after which every word is an argument.
_hushpost_unused_options()
{
    local first=$1 group word i used
    shift
    for group in "$@"; do
        used=
        for ((i = first; i < cword; i++)); do
            word=${words[i]}
            [[ $word == -- ]] && break
            word=${word%%=*}
            [[ $word == -[!-]?* ]] && word=${word:0:2} # -e30m
            if [[ " $group " == *" $word "* ]]; then
                used=1
                break
            fi
        done
        [[ $used ]] || printf '%s\n' $group
    done
}

_hushpost()
{
    local cur prev words cword split
    _init_completion -s || return

    # The command is the first word that is neither an option of hushpost nor the value
    # of -s.
    local i command= at=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -s | --server) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]} at=$i
                break
                ;;
        esac
    done

    if [[ ! $command ]]; then
        case $prev in
            -s | --server) return ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(_hushpost_unused_options 1 \
                '-s --server' '--insecure' '-h --help' '-V --version')" -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'upload download help' -- "$cur"))
        fi
        return
    fi

    local arguments_only=
    for ((i = at + 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && arguments_only=1
    done

    case $command in
        upload)
            if [[ ! $arguments_only ]]; then
                case $prev in
                    -p | --password | --name) return ;;
                    --password-file)
                        _filedir
                        return
                        ;;
                    -e | --expiry)
                        COMPREPLY=($(compgen -W '30m 24h 7d' -- "$cur"))
                        return
                        ;;
                esac
                if [[ $cur == -* ]]; then
                    COMPREPLY=($(compgen -W "$(_hushpost_unused_options $((at + 1)) \
                        '-p --password --password-file --generate-password' '-e --expiry' \
                        '--multi-use' '--json' '--name' '-h --help')" -- "$cur"))
                    return
                fi
            fi
            # Any number of files and folders.
            _filedir
            ;;
        download)
            # The drop key is the service's to give: nothing to offer for it.
            [[ $arguments_only ]] && return
            case $prev in
                -p | --password) return ;;
                --password-file | -o | --output)
                    _filedir
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$(_hushpost_unused_options $((at + 1)) \
                    '-p --password --password-file' '-o --output' '--json' \
                    '-x --extract' '-h --help')" -- "$cur"))
            fi
            ;;
        help)
            if ((cword == at + 1)); then
                COMPREPLY=($(compgen -W 'upload download' -- "$cur"))
            fi
            ;;
    esac
} &&
    complete -F _hushpost hushpost

# ex: filetype=sh
