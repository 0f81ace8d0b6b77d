#!/bin/bash
# Builds the Debian packages (mebrikd, libtrelvo0, libtrelvo-dev) in
# build-deb/ with Debian's build flags, and checks them with lintian.
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OUT="${1:-build-deb}"

# Debian's hardening and optimisation flags, as a package build gets them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with
# the compiler's.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# A fresh tree each time: the flags are read when a build tree is made.
rm -rf "$OUT"
cmake -S . -B "$OUT" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DMEBRIK_LOCAL_TRELVO=OFF -DMEBRIK_DEBIAN_PACKAGE=ON -DMEBRIK_BENCH=OFF
cmake --build "$OUT" -j"$(nproc)"
rm -f "$OUT"/*.deb
(cd "$OUT" && cpack -G DEB)

echo "== lintian"
# Packages made outside a Debian source tree: lintian checks the binary
# packages on their own.
lintian --display-info --tag-display-limit 0 "$OUT"/*.deb || {
  echo "package: lintian found errors" >&2
  exit 1
}
for deb in "$OUT"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Section Depends Recommends
  dpkg-deb --contents "$deb"
done
