#!/bin/bash
# cmake --install of a build tree into a staging directory: every file in
# its place, the library's SONAME, clean manual pages, and a program built
# against the installed CMake package. Then into a temporary prefix given at
# install time: nothing outside it, and its programs and Python module run
# from there without LD_LIBRARY_PATH.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD="$1"
SRC="$2"
# shellcheck source=check_lib.sh
source "$(dirname "$0")/check_lib.sh"
STAGE="$(mktemp -d "${TMPDIR:-/tmp}/mebrik-install.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT

if ! DESTDIR="$STAGE" cmake --install "$BUILD" > "$STAGE/install.log"; then
  cat "$STAGE/install.log"
  exit 1
fi
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
PREFIX="$(cached CMAKE_INSTALL_PREFIX)"
LIBDIR="$(cached CMAKE_INSTALL_LIBDIR)"
VERSION="$(cached CMAKE_PROJECT_VERSION)"
# libtrelvo's own version (trelvo/CMakeLists.txt), not the project's.
LIBVERSION="$(sed -n 's|^#define TRELVO_VERSION_STRING "\(.*\)"$|\1|p' "$BUILD/trelvo/include/trelvo/version.h")"
ROOT="$STAGE$PREFIX"
installed() { test -e "$1" || test -L "$1"; }

for f in bin/mebrikd bin/trelvo \
         "$LIBDIR/libtrelvo.so.$LIBVERSION" "$LIBDIR/libtrelvo.so.1" "$LIBDIR/libtrelvo.so" \
         include/trelvo/Trelvo.h include/trelvo/bus.h include/trelvo/message.h include/trelvo/result.h \
         include/trelvo/topic_options.h include/trelvo/export.h include/trelvo/version.h \
         "$LIBDIR/cmake/trelvo/trelvoConfig.cmake" \
         "$LIBDIR/cmake/trelvo/trelvoConfigVersion.cmake" "$LIBDIR/cmake/trelvo/trelvoTargets.cmake" \
         share/man/man8/mebrikd.8.gz share/man/man1/trelvo.1.gz \
         lib/systemd/system/mebrikd@.service lib/systemd/system/mebrik-discovery@.service \
         share/mebrikd/mebrik-discovery.xml \
         share/doc/mebrikd/examples/profiles/loopback.xml \
         share/doc/mebrikd/examples/profiles/udp-only.xml \
         share/doc/mebrikd/examples/profiles/site-discovery-client.xml \
         share/doc/mebrikd/examples/mebrik-discovery.conf.example \
         share/doc/mebrikd/examples/profiles/discovery-client.xml \
         share/doc/mebrikd/examples/profiles/secure.xml \
         share/doc/mebrikd/examples/sysctl/90-mebrikd-can-rx.conf \
         share/doc/mebrikd/examples/prometheus/prometheus.yml \
         share/doc/mebrikd/examples/prometheus/mebrikd-rules.yml \
         share/doc/mebrikd/examples/grafana/mebrikd.json \
         share/doc/mebrikd/examples/mebrikd-instance.conf.example \
         share/doc/libtrelvo-dev/README.md share/doc/libtrelvo-dev/examples/peer.py \
         share/doc/libtrelvo-dev/examples/peer_cpp/CMakeLists.txt \
         share/doc/libtrelvo-dev/examples/peer_cpp/peer.cpp; do
  check "$PREFIX/$f" installed "$ROOT/$f"
done
extra="$(find "$STAGE" -type f \( -name '*fastpass*' -o -name '*bench*' -o -name '*_test*' \))"
check "no test or benchmark program installed ${extra//$STAGE/}" test -z "$extra"

soname="$(readelf -d "$ROOT/$LIBDIR/libtrelvo.so.$LIBVERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
check "SONAME $soname" test "$soname" = libtrelvo.so.1
check "libtrelvo.so -> libtrelvo.so.1" test "$(readlink "$ROOT/$LIBDIR/libtrelvo.so")" = libtrelvo.so.1

server_unit="$ROOT/lib/systemd/system/mebrik-discovery@.service"
check "the discovery server's unit names its installed settings" \
  grep -q -- " -x $PREFIX/share/mebrikd/mebrik-discovery.xml\$" "$server_unit"
unit="$ROOT/lib/systemd/system/mebrikd@.service"
check "the unit starts $PREFIX/bin/mebrikd" grep -qx "ExecStart=$PREFIX/bin/mebrikd %I" "$unit"
defaults="$(sed -n 's/^EnvironmentFile=-//p' "$unit" | sed -n 1p)"
instance="$(sed -n 's/^EnvironmentFile=-//p' "$unit" | sed -n 2p)"
check "the unit's environment file $defaults is installed" installed "$STAGE$defaults"
check "then the instance's own, $instance" test "$instance" = "${defaults%/default/mebrikd}/mebrikd/%i.conf"

man_clean() {
  local warnings
  warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
  lexgrog "$1" >/dev/null
}
for page in "$ROOT/share/man/man8/mebrikd.8.gz" "$ROOT/share/man/man1/trelvo.1.gz"; do
  check "$(basename "$page") renders without warnings" man_clean "$page"
done

# find_package(trelvo) from the staged prefix, and the program it builds.
consumer="$STAGE/consumer/consumer"
if ! { cmake -S "$SRC/tests/deploy/consumer" -B "$STAGE/consumer" -DCMAKE_PREFIX_PATH="$ROOT" &&
       cmake --build "$STAGE/consumer"; } > "$STAGE/consumer.log" 2>&1; then
  cat "$STAGE/consumer.log"
fi
check "a consumer builds with find_package(trelvo)" test -x "$consumer"
check "the consumer links the installed libtrelvo" \
  bash -c "ldd '$consumer' | grep -q 'libtrelvo.so.1 => $ROOT/'"
out="$("$consumer" 2>&1)"
check "the consumer runs against it: $out" test $? -eq 0

# The example peer, built from its installed copy as a user builds it.
peer="$STAGE/peer/peer"
if ! { cmake -S "$ROOT/share/doc/libtrelvo-dev/examples/peer_cpp" -B "$STAGE/peer" \
         -DCMAKE_PREFIX_PATH="$ROOT" && cmake --build "$STAGE/peer"; } > "$STAGE/peer.log" 2>&1; then
  cat "$STAGE/peer.log"
fi
check "the installed C++ example peer builds" test -x "$peer"

# The Python module, when this build has it: installed, and importable there.
if [ -n "$(find "$BUILD/python" -maxdepth 1 -name 'trelvo*.so' 2>/dev/null)" ]; then
  site="$ROOT/lib/python3/dist-packages"
  check "the Python module is in lib/python3/dist-packages" \
    bash -c "ls '$site'/trelvo.cpython-*.so '$site/trelvo.pyi' >/dev/null"
  python="$(cached MEBRIK_PYTHON)"
  check "import trelvo from the installed tree" env PYTHONPATH="$site" LD_LIBRARY_PATH="$ROOT/$LIBDIR" \
    "$python" -c "import trelvo; assert trelvo.__file__.startswith('$site'); trelvo.Bus.publish"
fi

echo "== cmake --install --prefix, a prefix of the install's own"
PFX="$STAGE/prefix"
touch "$STAGE/marker"
if ! cmake --install "$BUILD" --prefix "$PFX" > "$STAGE/prefix.log"; then
  cat "$STAGE/prefix.log"
fi
outside="$(grep -v "^$PFX/" "$BUILD/install_manifest.txt")"
check "all $(wc -l < "$BUILD/install_manifest.txt") files installed are below $PFX ${outside:+(not: $outside)}" \
  test -z "$outside"
strays="$(find /usr/local -newer "$STAGE/marker" \( -name '*mebrik*' -o -name '*trelvo*' \) 2>/dev/null)"
check "nothing of it in /usr/local ${strays}" test -z "$strays"
unit="$PFX/lib/systemd/system/mebrikd@.service"
check "its unit starts its mebrikd and reads its etc" bash -c \
  "grep -qx 'ExecStart=$PFX/bin/mebrikd %I' '$unit' &&
   grep -qx 'EnvironmentFile=-$PFX/etc/default/mebrikd' '$unit' &&
   test -f '$PFX/etc/default/mebrikd'"
out="$(env -u LD_LIBRARY_PATH "$PFX/bin/mebrikd" --version 2>&1 | head -n 1)"
check "$PFX/bin/mebrikd --version: $out" test "$out" = "mebrikd $VERSION"
check "$PFX/bin/trelvo runs" bash -c "env -u LD_LIBRARY_PATH '$PFX/bin/trelvo' --help >/dev/null"
if [ -n "$(find "$BUILD/python" -maxdepth 1 -name 'trelvo*.so' 2>/dev/null)" ]; then
  site="$PFX/lib/python3/dist-packages"
  out="$(cd / && env -u LD_LIBRARY_PATH PYTHONPATH="$site" "$python" -P -c \
    "import trelvo; print(trelvo.__file__); trelvo.Bus.publish" 2>&1)"
  check "python3 -c 'import trelvo' from it: $out" test "${out#"$site"/}" != "$out"
fi

summary
