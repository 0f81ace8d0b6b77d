#!/bin/bash
# Builds the Debian packages (mebrikd, libtrelvo1, libtrelvo-dev,
# python3-trelvo) the Debian way, with dpkg-buildpackage and debian/, into
# OUT_DIR, and checks them with lintian. The build-dependencies
# (debian/control) come from scripts/setup.sh.
#   scripts/package.sh [OUT_DIR]        (default build-deb)
# OUT_DIR gets the .deb files (and the .changes, .buildinfo and debug
# symbols); OUT_DIR/src is the copy of the tree they were built in.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OUT="${1:-build-deb}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

# dpkg-buildpackage writes the packages into the parent of the tree it
# builds, and the build's own files into that tree: build a copy inside OUT,
# so both stay there (a fresh one each time).
find "$OUT" -mindepth 1 -maxdepth 1 \( -name src -o -name '*.deb' -o -name '*.ddeb' \
  -o -name '*.changes' -o -name '*.buildinfo' \) -exec rm -rf {} +
mkdir "$OUT/src"
skip=(--exclude=./.git --exclude='./build*' --exclude=./out --exclude=__pycache__)
case "$OUT/" in "$ROOT"/*) skip+=("--exclude=./${OUT#"$ROOT"/}") ;; esac
tar -C "$ROOT" "${skip[@]}" -cf - . | tar -C "$OUT/src" -xf -

(
  cd "$OUT/src"
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
  dpkg-buildpackage -us -uc -b
)

changes="$(ls "$OUT"/mebrikd_*.changes)"
echo "== lintian"
# Every warning is an error here; the overrides in debian/*.lintian-overrides
# give the reason for each one that stays.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$changes" || {
  echo "package: lintian found errors or warnings" >&2
  exit 1
}
for deb in "$OUT"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
done
