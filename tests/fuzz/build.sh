#!/bin/sh
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer, AddressSanitizer
# and UBSan (not part of the CMake build), and small seed inputs for each in
# OUTDIR/seeds/<name> (made by the system tools where they are installed).
# Usage: tests/fuzz/build.sh [OUTDIR]; then tests/fuzz/run.sh OUTDIR SECONDS
# runs every target on its seeds, or by hand:
#   OUTDIR/<name>_fuzz CORPUS_DIR OUTDIR/seeds/<name> -max_total_time=300
# Corpora and crash files stay out of the tree.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/fuzz-bin}
CXX=${CXX:-clang++}
gen="$out/generated"
mkdir -p "$gen/words"
version=$(sed -n 's/^project(morvek VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
sed -e "s/@PROJECT_VERSION@/$version/" -e "s/@MORVEK_BUILD_DATE@/$(date -u +%F)/" "$root/cmake/version.h.in" >"$gen/words/version.h"
# glibc 2.36's <sys/platform/x86.h> declares _Bool, a C keyword clang rejects in C++.
flags="-D_Bool=bool -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root/src -I$root/lib -I$gen"
mkdir -p "$out/obj"

# The library sources the targets read, compiled once with coverage
# instrumentation into one archive; each target links only what it pulls in.
# The folders come from cmake/layers.txt, searched recursively like the build.
dirs=$(awk '$1 ~ /^(runtime|words|dns|net|compress|diff|archive|parallel|ui|tools|applets)$/ { print $2 }' "$root/cmake/layers.txt")
srcs=$(for d in $dirs; do [ -d "$root/$d" ] && find "$root/$d" -name '*.cpp'; done | sort)
objs=""
pids=""
fail=
for s in $srcs; do
  rel=$(echo "${s#$root/}" | tr / _)
  o="$out/obj/${rel%.cpp}.o"
  objs="$objs $o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ]; then
    $CXX $flags -fsanitize=fuzzer-no-link -c "$s" -o "$o" &
    pids="$pids $!"
  fi
done
for p in $pids; do wait "$p" || fail=1; done
[ -z "${fail:-}" ] || { echo "a library source failed to compile" >&2; exit 1; }
rm -f "$out/libfuzzsrc.a"
ar rcs "$out/libfuzzsrc.a" $objs

pids=""
for h in "$here"/*_fuzz.cpp; do
  name=$(basename "$h" .cpp)
  $CXX $flags -fsanitize=fuzzer "$h" "$out/libfuzzsrc.a" -lssl -lcrypto -lpthread -o "$out/$name" &
  pids="$pids $!"
done
for p in $pids; do wait "$p" || fail=1; done
[ -z "$fail" ] || { echo "a fuzz target failed to build" >&2; exit 1; }
"$here/seeds.sh" "$out/seeds"
echo "fuzz targets in $out"
