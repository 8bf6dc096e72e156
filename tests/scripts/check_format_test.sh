#!/usr/bin/env bash
# scripts/check_format.sh in a scratch repository: it must fail on a badly formatted line that a
# change adds, and only then (an old line left as it was passes), on a branch and on main.
# Usage: check_format_test.sh <source dir>
set -euo pipefail
SRC=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q -b main .
git config user.email test@example.invalid
git config user.name test
mkdir scripts
cp "$SRC/scripts/check_format.sh" scripts/
cp "$SRC/.clang-format" .
printf 'int  old_style( int x ){return x;}\n' > old.cpp  # there before the change: never checked
printf 'int Kept(int x) { return x; }\n' > kept.cpp
git add -A && git commit -q -m base

failures=0
expect() {  # expect <status> <what> : runs the check, compares its status
  local want=$1 what=$2 got=0
  scripts/check_format.sh > out.txt 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: status $got, want $want"; cat out.txt; failures=1
  else
    echo "ok: $what (status $got)"
  fi
}

expect 0 "main with one commit: nothing to compare"

git checkout -q -b change
printf 'int Kept(int x) { return x; }\nint Added(int y) { return y + 1; }\n' > kept.cpp
expect 0 "a branch adding a formatted line (an old unformatted file elsewhere)"
printf 'int Kept(int x) { return x; }\nint  Added( int y ){return y+1;}\n' > kept.cpp
expect 1 "a branch adding an unformatted line, not committed"
grep -q '^+int Added(int y) { return y + 1; }' out.txt || { echo "FAIL: no fix shown"; cat out.txt; failures=1; }
git commit -q -am "unformatted"
expect 1 "a branch with an unformatted line committed"

git checkout -q main
git merge -q --no-ff -m merge change
expect 1 "main after merging the unformatted line (the merge against its first parent)"
printf 'int Kept(int x) { return x; }\nint Added(int y) { return y + 1; }\n' > kept.cpp
git commit -q -am "formatted"
expect 0 "main after a commit that formats it"
exit "$failures"
