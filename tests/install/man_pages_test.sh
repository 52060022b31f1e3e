#!/usr/bin/env bash
# The man pages against the programs: the options a page lists under OPTIONS are exactly those
# the program's -h output names (besides -h itself), so that an option added, renamed or removed
# without its page (or the reverse) fails.
# Usage: man_pages_test.sh <build-dir> <source-dir>
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
failures=0

# Options named by a usage text: indented lines that start with -name.
help_options() { sed -n 's/^[[:space:]]*\(-[a-z][a-z-]*\).*/\1/p' | sort -u; }
# Options of a page's OPTIONS section: its .TP entries, whose first word is the option.
page_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | sed -n 's/^\.BI\{0,1\} \\\(-[a-z\\-]*\).*/\1/p' |
    sed 's/\\-/-/g' | grep -vx -- -h | sort -u
}

check() {
  local page=$1 help=$2
  local documented served
  documented=$(page_options "$source/packaging/man/$page")
  served=$(help_options <<<"$help")
  if [ -z "$served" ]; then
    echo "FAIL: no options found in the usage text for $page" >&2
    failures=$((failures + 1))
  elif [ "$documented" != "$served" ]; then
    echo "FAIL: $page lists options that differ from the program's -h output:" >&2
    diff <(echo "$documented") <(echo "$served") | sed 's/^</  page only:/; s/^>/  program only:/' | grep only >&2
    failures=$((failures + 1))
  fi
}

export LD_LIBRARY_PATH="$build/lib"
service="$build/bin/morv-tervala-ondrith"
check morv-tervala-ondrith.1 "$("$service" serve -h 2>&1; "$service" version -h 2>&1)"
check morv-receive.1 "$("$build/bin/morv-receive" -h 2>&1)"

[ "$failures" -eq 0 ] || exit 1
echo "man pages list the programs' options"
