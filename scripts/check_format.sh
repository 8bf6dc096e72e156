#!/usr/bin/env bash
# Checks that the C++ lines a change touches follow .clang-format (git clang-format: only the
# changed lines of the changed files, never the whole tree, so that a file is not reformatted
# because one line of it changed). Prints the diff that would fix them and exits non-zero when
# there is one; `git clang-format <base>` applies it.
#
#   scripts/check_format.sh [BASE]
#
# The change is everything between BASE and the working tree (commits and uncommitted edits).
# Without BASE (or ZS_FORMAT_BASE):
#   - on a branch made from main: where it left main (git merge-base main HEAD), also before
#     the branch's first commit;
#   - on main itself, or a detached HEAD at main's tip (CI runs in a fresh clone of main): the
#     last commit, against its first parent (for a merge: everything the merged branch brought);
#   - with no parent to compare with (a shallow clone of depth 1, the first commit, a tarball
#     without .git): nothing to compare, the check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir > /dev/null 2>&1; then
  echo "check_format: not a git checkout, nothing to compare"
  exit 0
fi
command -v git-clang-format > /dev/null || { echo "check_format: git-clang-format is missing (scripts/setup.sh --packages)" >&2; exit 2; }

base=${1:-${ZS_FORMAT_BASE:-}}
if [ -z "$base" ]; then
  head=$(git rev-parse HEAD)
  branch=$(git symbolic-ref --short -q HEAD || true)
  fork=""
  git rev-parse --verify -q main > /dev/null && fork=$(git merge-base main HEAD 2> /dev/null || true)
  if [ -n "$fork" ] && { [ "$fork" != "$head" ] || { [ -n "$branch" ] && [ "$branch" != main ]; }; }; then
    base=$fork
  elif git rev-parse --verify -q HEAD^ > /dev/null; then
    base=$(git rev-parse HEAD^)
  else
    echo "check_format: HEAD has no parent to compare with (shallow clone?), nothing to check"
    exit 0
  fi
fi

echo "check_format: lines changed since $(git rev-parse --short "$base")"
# git clang-format prints the fix as a diff; its status tells nothing (clang-format 14 ends with
# 0 either way), so the diff decides.
out=$(git clang-format --diff "$base" 2>&1) || { printf '%s\n' "$out" >&2; echo "check_format: git clang-format failed" >&2; exit 2; }
if grep -q '^diff --git' <<<"$out"; then
  printf '%s\n' "$out"
  echo "check_format: the changed lines above do not follow .clang-format; to fix: git clang-format $(git rev-parse --short "$base")" >&2
  exit 1
fi
echo "check_format: the changed lines follow .clang-format"
