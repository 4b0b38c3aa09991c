# fish completion for corvane
# SPDX-License-Identifier: Apache-2.0
# Generated from the program's command and flag tables; do not edit.

# Prints the command word: the first word that is neither a flag nor a flag's value.
function __corvane_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for w in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case -base-url --base-url
                set skip 1
            case '-*'
            case '*'
                echo $w
                return 0
        end
    end
    return 1
end

function __corvane_using
    set -l command (__corvane_command)
    and test "$command" = $argv[1]
end

complete -c corvane -f
complete -c corvane -n 'not __corvane_command' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n 'not __corvane_command' -s h -l help -d 'show this help'
complete -c corvane -n 'not __corvane_command' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n 'not __corvane_command' -l version -d 'print the version and exit'
complete -c corvane -n 'not __corvane_command' -a 'init' -d 'guided setup, connection test and first-use key pin'
complete -c corvane -n 'not __corvane_command' -a 'doctor' -d 'config, Tor, connection, pin and model diagnostics'
complete -c corvane -n 'not __corvane_command' -a 'models' -d 'model prices per 1M tokens (fee included)'
complete -c corvane -n 'not __corvane_command' -a 'chat' -d 'interactive on a terminal; accepts piped prompts'
complete -c corvane -n 'not __corvane_command' -a 'key' -d 'show and check the gateway\'s sealing key'
complete -c corvane -n 'not __corvane_command' -a 'proxy' -d 'local sealing endpoint (default 127.0.0.1:8787)'
complete -c corvane -n 'not __corvane_command' -a 'balance' -d 'available balance, held funds and total spending in USD'
complete -c corvane -n 'not __corvane_command' -a 'usage' -d 'daily model usage, at most 92 UTC days'
complete -c corvane -n 'not __corvane_command' -a 'version' -d 'print the version (--version does the same)'
complete -c corvane -n 'not __corvane_command' -a 'help' -d 'command help and examples'
complete -c corvane -n '__corvane_using init' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using init' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using init' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using init' -l key-store -x -a 'keychain file env' -d 'keychain, file (explicit opt-in), or env'
complete -c corvane -n '__corvane_using init' -l socks -x -d 'external Tor SOCKS address; auto-detect 9050/9150'
complete -c corvane -n '__corvane_using init' -l tor -x -a 'yes no' -d 'yes or no (onion requires yes)'
complete -c corvane -n '__corvane_using doctor' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using doctor' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using doctor' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using models' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using models' -l filter -x -d 'filter ID or name (case-insensitive)'
complete -c corvane -n '__corvane_using models' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using models' -l json -d 'print selected models with gateway JSON fields'
complete -c corvane -n '__corvane_using models' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using models' -l reverse -d 'reverse sort order'
complete -c corvane -n '__corvane_using models' -l sort -x -a 'id input output context' -d 'sort by id, input, output, or context'
complete -c corvane -n '__corvane_using chat' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using chat' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using chat' -l history -d 'opt in to local history (0600)'
complete -c corvane -n '__corvane_using chat' -l interactive -d 'force the interactive REPL'
complete -c corvane -n '__corvane_using chat' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using chat' -s m -x -d 'model id (env CORVANE_MODEL)'
complete -c corvane -n '__corvane_using chat' -l max-tokens -x -d 'maximum output tokens, including reasoning (config max_tokens)'
complete -c corvane -n '__corvane_using chat' -l model -x -d 'model id (env CORVANE_MODEL)'
complete -c corvane -n '__corvane_using chat' -l no-markdown -d 'disable terminal markdown styling'
complete -c corvane -n '__corvane_using chat' -l sealed -d 'seal the request to the gateway\'s pinned key'
complete -c corvane -n '__corvane_using chat' -l stream -d 'print the answer as it is generated'
complete -c corvane -n '__corvane_using chat' -l system -x -d 'system message'
complete -c corvane -n '__corvane_using key' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using key' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using key' -l json -d 'print the key and the pin result as JSON'
complete -c corvane -n '__corvane_using key' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using key' -l repin -d 'replace a pinned key that changed'
complete -c corvane -n '__corvane_using proxy' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using proxy' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using proxy' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using proxy' -l listen -x -d 'address to listen on'
complete -c corvane -n '__corvane_using balance' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using balance' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using balance' -l json -d 'print the gateway\'s JSON'
complete -c corvane -n '__corvane_using balance' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using usage' -l base-url -x -d 'API base URL (env CORVANE_BASE_URL)'
complete -c corvane -n '__corvane_using usage' -l from -x -d 'first UTC day (YYYY-MM-DD; defaults to 29 days before to)'
complete -c corvane -n '__corvane_using usage' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using usage' -l json -d 'print the gateway\'s JSON'
complete -c corvane -n '__corvane_using usage' -l key-stdin -d 'read API key from stdin (never argv)'
complete -c corvane -n '__corvane_using usage' -l limit -x -d 'daily model totals per page (1-500)'
complete -c corvane -n '__corvane_using usage' -l offset -x -d 'paging offset'
complete -c corvane -n '__corvane_using usage' -l to -x -d 'last UTC day (YYYY-MM-DD; defaults to today)'
complete -c corvane -n '__corvane_using version' -s h -l help -d 'show this help'
complete -c corvane -n '__corvane_using help' -a 'init doctor models chat key proxy balance usage version help'
