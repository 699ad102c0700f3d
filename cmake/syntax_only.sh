#!/bin/sh
# Compiler launcher of the benchmarks in the sanitized build (bench/CMakeLists.txt): runs the compile
# command, which carries -fsyntax-only, then leaves an empty object file where -o names one, since
# -fsyntax-only writes none and the build would otherwise run the step again every time.
"$@" || exit
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
[ -z "$out" ] || : >"$out"
