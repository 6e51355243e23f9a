#!/bin/sh
# The manual page as Debian's checkers read it: `mandoc -T lint` finds
# nothing, and groff, run through man as lintian runs it, warns of nothing.
# Each check runs when its program is there (the packaging dependencies
# bring both); with neither, the test is skipped (exit status 77).
#   manual_page_lint.sh PAGE
set -u
page=$1
ran=0
failed=0

if command -v mandoc >/dev/null 2>&1; then
  ran=1
  messages=$(mandoc -T lint "$page" 2>&1)
  if [ -n "$messages" ]; then
    echo "mandoc -T lint:"; echo "$messages"; failed=1
  fi
fi
if command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1; then
  ran=1
  messages=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$messages" ]; then
    echo "groff, through man --warnings:"; echo "$messages"; failed=1
  fi
fi

[ "$ran" = 1 ] || { echo "neither mandoc nor man with groff is installed: skipped"; exit 77; }
[ "$failed" = 0 ] && echo "manual page lint: clean"
exit "$failed"
