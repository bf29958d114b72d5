#!/usr/bin/env bash
# What the zsh completion of hushpost offers for a table of command lines, asked of an
# interactive zsh driven through zpty (Tab typed after each line), in a folder that holds
# two files and a directory.
#   check_zsh_completion.sh COMPLETION   (exit 77, a skip, where zsh is not installed)
set -uo pipefail
completion=$(realpath "$1")
if ! command -v zsh >/dev/null; then
  echo "zsh is not installed: $completion not exercised"
  exit 77
fi
zsh -n "$completion" || exit 1

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/fpath" "$folder/files"
cp "$completion" "$folder/fpath/_hushpost"
cd "$folder/files" || exit 1
touch 'a file.txt' b.tar
mkdir sub

# Completes LINE (the cursor at its end) and prints the offers, sorted, on one line.
offers() {
  HOME=$folder zsh -f "$folder/driver.zsh" "$folder/fpath" "$1" | sort | paste -sd ' '
}

# The driver: a zsh on a pseudo-terminal with compinit and the completion, in which each
# match that the completion system adds is printed; then the line and a Tab.
cat >"$folder/driver.zsh" <<'DRIVER'
zmodload zsh/zpty
zpty completing zsh -f -i
# The first run writes the dump of the completion functions, which the others load (-C).
zpty -w completing "PS1=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -C -d ${(q)1}/../zcompdump"
zpty -w completing "bindkey '^I' complete-word; zstyle ':completion:*' list-grouped false"
# A match is printed as "match:" and the word; whatever the completion functions do with
# the result (-O, -A, -D) is theirs.
zpty -w completing 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -O __hits "$@"; local h
  for h in $__hits; do print -r -- "mat""ch:$h"; done
  builtin compadd "$@"
}'
zpty -w completing 'comppostfuncs=(__done); __done() { print -r -- "end""-of-matches"; exit }'
zpty -n -w completing "$2"$'\t'
local line
while zpty -r completing line; do
  [[ $line == *end-of-matches* ]] && break
  [[ $line == *match:* ]] || continue
  line=${(Q)${${line##*match:}//[$'\r\n']/}}
  [[ -n $line ]] && print -r -- "$line"
done
zpty -d completing
DRIVER

failures=0
expect() {
  local got
  got=$(timeout 20 bash -c "$(declare -f offers); folder=$folder; offers \"\$1\"" _ "$1")
  if [ "$got" != "$2" ]; then
    printf 'completing "%s": offered "%s", expected "%s"\n' "$1" "$got" "$2" >&2
    failures=$((failures + 1))
  fi
}

url=http://127.0.0.1:8080
expect 'hushpost ' 'download help upload'
expect 'hushpost up' 'upload'
expect 'hushpost --' '--help --insecure --server --version'
expect "hushpost -s $url " 'download help upload'
expect "hushpost --server $url --insecure up" 'upload'
expect 'hushpost upload --' '--expiry --fresh --generate-password --help --json --multi-use --name --password --password-file'
expect 'hushpost upload -p pw --' '--expiry --fresh --help --json --multi-use --name'
expect 'hushpost upload ' 'a file.txt b.tar sub'
expect "hushpost -s $url upload a" 'a file.txt'
expect 'hushpost upload -e ' '24h 30m 7d'
expect 'hushpost download --' '--extract --help --json --output --password --password-file'
expect "hushpost -s $url download key -o " 'a file.txt b.tar sub'
expect 'hushpost help ' 'download upload'

exit $((failures > 0))
