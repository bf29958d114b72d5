#!/usr/bin/env bash
# What the fish completion of hushpost offers for a table of command lines, asked of fish
# itself (complete -C), in a folder that holds two files and a directory.
#   check_fish_completion.sh COMPLETION   (exit 77, a skip, where fish is not installed)
set -uo pipefail
completion=$(realpath "$1")
if ! command -v fish >/dev/null; then
  echo "fish is not installed: $completion not exercised"
  exit 77
fi
fish --no-config --no-execute "$completion" || exit 1

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch 'a file.txt' b.tar
mkdir sub

# Completes LINE (the cursor at its end) and prints the offers without their
# descriptions, sorted, on one line.
offers() {
  HOME=$folder fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completion" "$1" |
    cut -f1 | sort | paste -sd ' '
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

url=http://127.0.0.1:8080
expect 'hushpost ' 'download help upload'
expect 'hushpost up' 'upload'
expect 'hushpost --' '--help --insecure --server --version'
expect 'hushpost -s ' ''
expect "hushpost -s $url " 'download help upload'
expect "hushpost --server $url --insecure up" 'upload'
expect 'hushpost upload --' '--expiry --fresh --generate-password --help --json --multi-use --name --password --password-file'
expect 'hushpost upload ' 'a file.txt b.tar sub/'
expect "hushpost -s $url upload a" 'a file.txt'
expect 'hushpost upload -e ' '24h 30m 7d'
expect 'hushpost upload --password-file ' 'a file.txt b.tar sub/'
expect 'hushpost upload -p ' ''
expect 'hushpost download --' '--extract --help --json --output --password --password-file'
expect 'hushpost download ' ''
expect "hushpost -s $url download key -o " 'a file.txt b.tar sub/'
expect 'hushpost download key --output s' 'sub/'
expect 'hushpost help ' 'download upload'
expect 'hushpost help upload ' ''

exit $((failures > 0))
