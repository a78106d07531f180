#!/usr/bin/env bash
# Checks that every #include "..." of the repository's C++ follows the
# folders' dependency rules (docs/architecture.md, "Folders and what each
# may include"). Prints FILE:LINE: for each include against them and exits
# 1; prints nothing and exits 0 when every include follows them.
#
# An include names its folder first ("server/FeedPlayer.h"); the tests name
# their shared helpers "support/..." (tests/support). An include without a
# folder is of the same folder or generated (the IDL's headers); one of a
# folder that is not ours belongs to a package and is not checked.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

LIBRARY="host model ne link board query event process"
# What each folder may include, itself included. The library's folders in
# their order: host <- model <- ne, link, board <- query <- event <- process.
declare -A MAY=(
  [host]="host"
  [model]="host model"
  [ne]="host model ne"
  [link]="host model link"
  [board]="host model board"
  [query]="host model ne link board query"
  [event]="host model ne link board query event"
  [process]="$LIBRARY"
  [text]="text"
  [seeded]="$LIBRARY seeded"
  [scenario]="$LIBRARY text scenario"
  [soak]="$LIBRARY seeded soak"
  [live]="$LIBRARY text live"
  [server]="$LIBRARY text scenario live server"
  [watch]="$LIBRARY text live watch"
)
# The programs, the benchmark and the fuzz targets may include every part,
# never the tests; the tests may include everything.
PARTS="$LIBRARY text seeded scenario soak live server watch"
for program in tools bench fuzz; do MAY[$program]="$PARTS $program"; done
KNOWN=" $PARTS tools bench fuzz tests "

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc'
  else
    find . -path ./build\* -prune -o \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print |
      sed 's|^\./||'
  fi
}

bad=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  from="${file%%/*}"
  [ "$from" != "$file" ] || continue  # a file at the top: none of ours
  [ "$from" != tests ] || continue
  allowed="${MAY[$from]-}"
  [ -n "$allowed" ] || continue       # a folder without C++ rules (docs, dist, ...)
  while IFS=: read -r line target; do
    case "$target" in
      */*) to="${target%%/*}" ;;
      *) continue ;;
    esac
    [ "$to" != support ] || to=tests
    case "$KNOWN" in *" $to "*) ;; *) continue ;; esac
    case " $allowed " in
      *" $to "*) ;;
      *)
        echo "$file:$line: $from/ may not include $to/ (\"$target\"); $from/ may include: $allowed"
        bad=1
        ;;
    esac
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(files)
exit "$bad"
