#!/usr/bin/env bash
# A program's manual page, and its bash completion when one is given, must name every
# subcommand and option that the program's help lists, and the page must show the
# defaults that the help shows.
#   check_documentation.sh PROGRAM PAGE [COMPLETION]
set -euo pipefail
program=$1 page=$2 completion=${3:-}

# The help of the program, then of each of its subcommands.
root_help=$("$program" --help)
subcommands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$root_help")
helps=$root_help
for sub in $subcommands; do
  if [ "$sub" != help ]; then
    helps+=$'\n'$("$program" "$sub" --help)
  fi
done

# Option lines begin with two spaces and a dash: "  -p,--password PASSWORD ...".
options=$(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$helps" | tr ',' '\n' | sort -u)
if [ -z "$options" ]; then
  echo "no option found in the help of $program" >&2
  exit 1
fi
defaults=$(sed -n 's/^  -[^ ]* [A-Z_:]*=\([^ ]*\).*/\1/p' <<<"$helps" | sort -u)

# The words of a file: the page with its escapes undone, or the completion as it stands.
words_of() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]/ /g' "$1" | tr -s ' \t[]|(),;:"'"'"'\\' '\n'; }
page_words=$(words_of "$page")
completion_words=$([ -z "$completion" ] || words_of "$completion")
page_text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")

failures=0
missing() { echo "$1 does not name $2" >&2; failures=$((failures + 1)); }
for word in $subcommands $options; do
  grep -qxF -- "$word" <<<"$page_words" || missing "$page" "$word"
  if [ -n "$completion" ]; then
    grep -qxF -- "$word" <<<"$completion_words" || missing "$completion" "$word"
  fi
done
for value in $defaults; do
  grep -qF -- "$value" <<<"$page_text" || missing "$page" "the default $value"
done
if [ -n "$completion" ]; then
  bash -n "$completion" || failures=$((failures + 1))
fi

echo "$(wc -w <<<"$subcommands $options") names and $(wc -w <<<"$defaults") defaults checked"
exit $((failures > 0))
