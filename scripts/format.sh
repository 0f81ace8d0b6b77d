#!/bin/bash
# Formats the tree's C and C++ with .clang-format, or with --check, lists
# the files that are not formatted and fails. CI runs the check.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT="${CLANG_FORMAT:-clang-format-14}"
mode=apply
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
if [ "$mode" = apply ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" "$f" | cmp -s - "$f"; then
    echo "not formatted: $f"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "format: run scripts/format.sh and commit the result" >&2
fi
exit "$bad"
