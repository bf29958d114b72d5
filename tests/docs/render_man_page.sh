#!/usr/bin/env bash
# A manual page must render without a warning from man and fit an 80-column terminal.
#   render_man_page.sh PAGE         (exit 77, a skip, where man is not installed)
set -euo pipefail
page=$1
if ! command -v man >/dev/null; then
  echo "man is not installed: $page not rendered"
  exit 77
fi
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
widest=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -bx | LC_ALL=C.UTF-8 wc -L)
if [ "$widest" -gt 80 ]; then
  echo "$page has a line of $widest columns at a width of 80" >&2
  MANWIDTH=80 man -l "$page" 2>/dev/null | col -bx | while IFS= read -r line; do
    if [ "$(LC_ALL=C.UTF-8 wc -L <<<"$line")" -gt 80 ]; then printf '%s\n' "$line" >&2; fi
  done
  exit 1
fi
echo "$page: no warning, at most $widest columns"
