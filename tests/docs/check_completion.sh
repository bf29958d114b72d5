#!/usr/bin/env bash
# What the bash completion of hushpost offers for a table of command lines, with the
# helpers of bash-completion, in a folder that holds two files and a directory (which
# holds a file with a colon in its name).
#   check_completion.sh COMPLETION   (exit 77, a skip, where bash-completion is not installed)
set -uo pipefail
completion=$(realpath "$1")
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
  echo "bash-completion is not installed: $completion not exercised"
  exit 77
fi
# shellcheck source=/dev/null
source "$helpers"
# shellcheck source=/dev/null
source "$completion"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch 'a file.txt' b.tar
mkdir sub
touch sub/c:d.txt

# The words of LINE as bash makes them for a completion: split at blanks and at the
# other characters of COMP_WORDBREAKS, a run of which is a word of its own (so a URL is
# several words); quotes and backslashes keep what they guard in its word.
split_words() {
  local line=$1 breaks=${COMP_WORDBREAKS//[$' \t\n']/} word= kind= quote= c k i
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote ]]; then
      word+=$c
      [[ $c == "$quote" ]] && quote=
      continue
    fi
    if [[ $c == ' ' ]]; then
      [[ $word ]] && COMP_WORDS+=("$word")
      word= kind=
      continue
    fi
    k=text
    [[ $c != "'" && $c != '"' && $breaks == *"$c"* ]] && k=breaks
    if [[ $word && $kind != "$k" ]]; then
      COMP_WORDS+=("$word")
      word=
    fi
    kind=$k
    case $c in
      \\) word+=$c${line:i+1:1} && ((i++)) ;;
      \' | \") quote=$c word+=$c ;;
      *) word+=$c ;;
    esac
  done
  COMP_WORDS+=("$word") # the word at the cursor, empty after a blank
}

# Completes LINE (the cursor at its end) and prints the offers, sorted, one a line.
offers() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  split_words "$COMP_LINE"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _hushpost hushpost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

failures=0
expect() {
  local got
  got=$(offers "$1")
  if [ "$got" != "$2" ]; then
    printf 'completing "%s": offered "%s", expected "%s"\n' "$1" "$got" "$2" >&2
    failures=$((failures + 1))
  fi
}

expect 'hushpost ' 'download help upload'
expect 'hushpost up' 'upload'
expect 'hushpost -' '--help --insecure --server --version -V -h -s'
expect 'hushpost --insecure -' '--help --server --version -V -h -s'
expect 'hushpost -s ' ''
expect 'hushpost -s http://127.0.0.1:8080 ' 'download help upload'
expect 'hushpost upload -' '--expiry --fresh --generate-password --help --json --multi-use --name --password --password-file -e -h -p'
expect 'hushpost upload -p pw -' '--expiry --fresh --help --json --multi-use --name -e -h'
expect 'hushpost upload --generate-password --json -' '--expiry --fresh --help --multi-use --name -e -h'
expect 'hushpost upload --expiry=7d --multi-use -' '--fresh --generate-password --help --json --name --password --password-file -h -p'
expect 'hushpost upload ' 'a file.txt b.tar sub'
expect 'hushpost upload a' 'a file.txt'
expect 'hushpost upload b.tar ' 'a file.txt b.tar sub'
expect 'hushpost upload a\ file.txt s' 'sub'
expect 'hushpost upload --name ' ''
expect 'hushpost upload --name x -' '--expiry --fresh --generate-password --help --json --multi-use --password --password-file -e -h -p'
expect 'hushpost upload -e ' '24h 30m 7d'
expect 'hushpost upload -p ' ''
expect 'hushpost upload --password-file ' 'a file.txt b.tar sub'
expect 'hushpost upload --password-file=b' 'b.tar'
expect 'hushpost upload -- -' ''
expect 'hushpost download -' '--extract --help --json --output --password --password-file -h -o -p -x'
expect 'hushpost download --password-file pw --json -' '--extract --help --output -h -o -x'
expect 'hushpost download -x -' '--help --json --output --password --password-file -h -o -p'
expect 'hushpost download -o ' 'a file.txt b.tar sub'
expect 'hushpost download --output=s' 'sub'
expect 'hushpost download ' ''
expect 'hushpost help ' 'download upload'
expect 'hushpost help upload ' ''
# A URL on the line: bash splits it at its colons.
url=http://127.0.0.1:8080
expect "hushpost --server $url " 'download help upload'
expect "hushpost --server=$url up" 'upload'
expect "hushpost -s $url --insecure -" '--help --version -V -h'
expect "hushpost --server $url upload a" 'a file.txt'
expect "hushpost --server $url upload -p pw --json -" '--expiry --fresh --help --multi-use --name -e -h'
expect "hushpost --server $url download -o " 'a file.txt b.tar sub'
expect "hushpost --server $url download key -o s" 'sub'
expect "hushpost -s $url download -x -" '--help --json --output --password --password-file -h -o -p'
# A colon in a file name: offered from the colon on, which is what bash replaces.
expect 'hushpost upload sub/c:' 'd.txt'
expect "hushpost -s $url download -o sub/c:d" 'd.txt'

exit $((failures > 0))
