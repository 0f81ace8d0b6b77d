#!/bin/bash
# The tree's programs load the tree's libtrelvo, even with another library of
# the same SONAME installed: a decoy that ends any program that loads it is
# put in /usr/local/lib (the default install prefix's library directory,
# mounted over in a private mount namespace, so the host's stays as it is),
# and each program is run there with the dynamic linker's trace.
# Usage: tree_library_test.sh DECOY SONAME TREE_LIBRARY PROGRAM...
#   DECOY         the decoy library (decoy_trelvo.c, built with SONAME)
#   SONAME        libtrelvo's SONAME file name
#   TREE_LIBRARY  the libtrelvo built in the tree (the file SONAME names)
#   PROGRAM       a program of the tree, run with --version or, for a test
#                 program, --gtest_list_tests
set -u
decoy="$1" soname="$2" tree_lib="$3"
shift 3
fail=0
check() {  # description command...
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/lib"
cp "$decoy" "$dir/lib/$soname"
check "the decoy's SONAME is $soname" \
    sh -c "readelf -d '$dir/lib/$soname' | grep -q 'Library soname: \[$soname\]'"
tree_dir="$(cd "$(dirname "$tree_lib")" && pwd)"

for program in "$@"; do
    name="$(basename "$program")"
    case "$name" in
        *_test) args=(--gtest_list_tests) ;;
        trelvo) args=(--help) ;;
        *) args=(--version) ;;
    esac
    runpath="$(readelf -d "$program" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')"
    echo "$name: run path [$runpath]"
    # (CMake ends the build run path of a program that has an install run
    # path with an empty entry, room for the install-time edit.)
    check "$name: its run path names the tree's library directory and no other" \
        sh -c "echo '$runpath' | tr ':' '\n' | grep -v -x -e '' -e '$tree_dir' | grep -q . && exit 1 || exit 0"
    # The decoy works: found first, it is what the program loads.
    LD_LIBRARY_PATH="$dir/lib" "$program" "${args[@]}" >"$dir/out" 2>&1
    status=$?
    check "$name: the decoy, found first, ends it (status $status, 97 expected)" test "$status" = 97
    # In /usr/local/lib, it is not what the program loads.
    unshare -rm sh -c 'mount --bind "$1/lib" /usr/local/lib && shift && exec env LD_DEBUG=libs "$@"' \
        sh "$dir" "$program" "${args[@]}" >"$dir/out" 2>"$dir/trace"
    status=$?
    loaded="$(sed -n "s/.*calling init: \(.*\/$soname\)\$/\1/p" "$dir/trace" | head -n 1)"
    echo "$name: with the decoy in /usr/local/lib, status $status, loaded $loaded"
    check "$name: runs (status 0)" test "$status" = 0
    check "$name: loads the tree's $soname" test "$loaded" = "$tree_dir/$soname"
    check "$name: never the decoy" sh -c "! grep -q -e 'decoy libtrelvo loaded' -e '/usr/local/lib/$soname' '$dir/out' '$dir/trace'"
done
exit $fail
