#!/bin/bash
# cmake --install of a build tree into a staging directory: every file in
# its place, the library's SONAME, clean manual pages, and a program built
# against the installed CMake package.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD="$1"
SRC="$2"
STAGE="$(mktemp -d "${TMPDIR:-/tmp}/mebrik-install.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT

DESTDIR="$STAGE" cmake --install "$BUILD" > "$STAGE.log" || { cat "$STAGE.log"; exit 1; }
rm -f "$STAGE.log"
PREFIX="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
LIBDIR="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD/CMakeCache.txt")"
SYSCONF="$(sed -n 's/^CMAKE_INSTALL_SYSCONFDIR:PATH=//p' "$BUILD/CMakeCache.txt")"
ROOT="$STAGE$PREFIX"
case "$SYSCONF" in /*) ETC="$STAGE$SYSCONF" ;; *) ETC="$ROOT/$SYSCONF" ;; esac
if [ "$PREFIX" = /usr ]; then ETC="$STAGE/etc"; fi

failures=0
expect() {
  if [ -e "$1" ] || [ -L "$1" ]; then echo "ok   - ${1#"$STAGE"}"; else echo "FAIL - missing ${1#"$STAGE"}"; failures=$((failures + 1)); fi
}
for f in bin/mebrikd bin/trelvo \
         "$LIBDIR/libtrelvo.so.0.1.0" "$LIBDIR/libtrelvo.so.0" "$LIBDIR/libtrelvo.so" \
         include/trelvo/Trelvo.h "$LIBDIR/cmake/trelvo/trelvoConfig.cmake" \
         "$LIBDIR/cmake/trelvo/trelvoConfigVersion.cmake" "$LIBDIR/cmake/trelvo/trelvoTargets.cmake" \
         share/man/man8/mebrikd.8.gz share/man/man1/trelvo.1.gz \
         lib/systemd/system/mebrikd@.service \
         share/doc/mebrikd/examples/profiles/loopback.xml \
         share/doc/mebrikd/examples/profiles/discovery-client.xml \
         share/doc/mebrikd/examples/profiles/secure.xml; do
  expect "$ROOT/$f"
done
expect "$ETC/default/mebrikd"
# Nothing of the tests or benchmarks.
extra="$(find "$STAGE" -type f \( -name '*fastpass*' -o -name '*bench*' -o -name '*_test*' \) | sed "s|^$STAGE||")"
if [ -n "$extra" ]; then echo "FAIL - test programs installed: $extra"; failures=$((failures + 1)); fi

soname="$(readelf -d "$ROOT/$LIBDIR/libtrelvo.so.0.1.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
if [ "$soname" = libtrelvo.so.0 ]; then echo "ok   - SONAME $soname"; else echo "FAIL - SONAME '$soname'"; failures=$((failures + 1)); fi
if [ "$(readlink "$ROOT/$LIBDIR/libtrelvo.so")" = libtrelvo.so.0 ]; then echo "ok   - libtrelvo.so -> libtrelvo.so.0"
else echo "FAIL - libtrelvo.so -> $(readlink "$ROOT/$LIBDIR/libtrelvo.so")"; failures=$((failures + 1)); fi

unit="$ROOT/lib/systemd/system/mebrikd@.service"
if grep -qx "ExecStart=$PREFIX/bin/mebrikd %I" "$unit"; then echo "ok   - the unit starts $PREFIX/bin/mebrikd"
else echo "FAIL - ExecStart: $(grep ExecStart "$unit")"; failures=$((failures + 1)); fi

for page in "$ROOT/share/man/man8/mebrikd.8.gz" "$ROOT/share/man/man1/trelvo.1.gz"; do
  warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)"
  if [ -z "$warnings" ] && lexgrog "$page" >/dev/null; then echo "ok   - $(basename "$page") renders without warnings"
  else echo "FAIL - $(basename "$page"): $warnings"; failures=$((failures + 1)); fi
done

# find_package(trelvo) from the staged prefix, and the program it builds.
cmake -S "$SRC/tests/deploy/consumer" -B "$STAGE/consumer" -DCMAKE_PREFIX_PATH="$ROOT" > "$STAGE/consumer.log" 2>&1 &&
  cmake --build "$STAGE/consumer" >> "$STAGE/consumer.log" 2>&1 || { cat "$STAGE/consumer.log"; failures=$((failures + 1)); }
if [ -x "$STAGE/consumer/consumer" ]; then
  if ldd "$STAGE/consumer/consumer" | grep -q "libtrelvo.so.0 => $ROOT/"; then echo "ok   - the consumer links the installed libtrelvo"
  else echo "FAIL - the consumer links: $(ldd "$STAGE/consumer/consumer" | grep trelvo)"; failures=$((failures + 1)); fi
  if out="$("$STAGE/consumer/consumer" 2>&1)"; then echo "ok   - the consumer ran: $out"
  else echo "FAIL - the consumer: $out"; failures=$((failures + 1)); fi
fi

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
