#!/usr/bin/env bash
# Builds the script interpreter's fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with the interpreter tests' scripts and runs it a bounded
# number of runs (well inside a minute). Usage: run.sh <build folder> [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
hostdir="$(cd "$here/.." && pwd)"
out="$1"
runs="${2:-100000}"
clang=clang++-14
if ! command -v "$clang" >/dev/null; then
  echo "script fuzz: $clang is missing (scripts/setup-deps installs it); fuzzing skipped"
  exit 0
fi
# The compiler cache serves a clone in another folder too.
cc=("$clang")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$(cd "$hostdir/.." && pwd)" CCACHE_NOHASHDIR=1
  cc=(ccache "$clang")
fi
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -I"$hostdir/include" -I"$hostdir/src/script" -I"$hostdir/tests"
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)
sources=("$hostdir/src/script/compiler.cpp" "$hostdir/src/script/machine.cpp" "$hostdir/src/data/c4d_noise.cpp")
"${cc[@]}" "${flags[@]}" -fsanitize=fuzzer "$here/script_fuzz.cpp" "${sources[@]}" -o "$out/script_fuzz" &
"${cc[@]}" "${flags[@]}" "$here/make_seeds.cpp" "$hostdir/src/data/c4d_noise.cpp" -o "$out/make_seeds" &
wait
for bin in script_fuzz make_seeds; do
  [ -x "$out/$bin" ] || { echo "script fuzz: $bin did not build" >&2; exit 1; }
done
rm -rf "$out/corpus" && "$out/make_seeds" "$out/corpus"
mkdir -p "$out/work"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "script fuzz: $runs runs"
"$out/script_fuzz" -runs="$runs" -max_total_time=20 -max_len=4096 -rss_limit_mb=2048 -seed=1 \
  "$out/work" "$out/corpus" >"$out/script.log" 2>&1 || { tail -40 "$out/script.log"; exit 1; }
tail -1 "$out/script.log"
echo "script fuzz: clean"
