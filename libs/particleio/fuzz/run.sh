#!/usr/bin/env bash
# Builds the particleio fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds them with our writers' files and runs each a bounded number of
# runs (all of it well inside two minutes): the first formats' readers one after another, the later
# ones three at a time for a few seconds each. Usage: run.sh <build folder> [runs per target]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
libs="$(cd "$here/../.." && pwd)"
out="$1"
runs="${2:-100000}"
clang=clang++-14
if ! command -v "$clang" >/dev/null; then
  echo "particleio fuzz: $clang is missing (scripts/setup-deps installs it); fuzzing skipped"
  exit 0
fi
# The compiler cache serves a clone in another folder too.
cc=("$clang")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$(cd "$libs/.." && pwd)" CCACHE_NOHASHDIR=1
  cc=(ccache "$clang")
fi
jobs=3
# Starts a command in the background once fewer than $jobs run.
spawn() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$@" &
}
mkdir -p "$out/obj"
flags=(-std=c++20 -g -O1 -I"$libs" -fsanitize=address,undefined -fno-sanitize-recover=undefined)
objects=()
for src in "$here"/../*.cpp; do
  case "$src" in *_test.cpp) continue ;; esac
  obj="$out/obj/$(basename "${src%.cpp}").o"
  spawn "${cc[@]}" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  objects+=("$obj")
done
wait
for obj in "${objects[@]}"; do [ -f "$obj" ] || { echo "particleio fuzz: $obj did not build" >&2; exit 1; }; done
targets=(prt bgeo geo pdc)
later=(bin pda pdb ptc pts xyz mc)
for t in "${targets[@]}" "${later[@]}"; do
  format="$(tr '[:lower:]' '[:upper:]' <<<"${t:0:1}")${t:1}"
  spawn "${cc[@]}" "${flags[@]}" -fsanitize=fuzzer -DPARTICLEIO_FUZZ_FORMAT="$format" "$here/read_fuzz.cpp" \
    "${objects[@]}" -lz -o "$out/read_${t}_fuzz"
done
spawn "${cc[@]}" "${flags[@]}" -fsanitize=fuzzer "$here/round_trip_fuzz.cpp" "${objects[@]}" -lz -o "$out/round_trip_fuzz"
spawn "${cc[@]}" "${flags[@]}" "$here/make_seeds.cpp" "${objects[@]}" -lz -o "$out/make_seeds"
wait
for bin in make_seeds round_trip_fuzz; do
  [ -x "$out/$bin" ] || { echo "particleio fuzz: $bin did not build" >&2; exit 1; }
done
for t in "${targets[@]}" "${later[@]}"; do
  [ -x "$out/read_${t}_fuzz" ] || { echo "particleio fuzz: read_${t}_fuzz did not build" >&2; exit 1; }
done
rm -rf "$out/corpus" && "$out/make_seeds" "$out/corpus"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in "${targets[@]}" round_trip; do
  bin="$out/read_${t}_fuzz"
  [ "$t" = round_trip ] && bin="$out/round_trip_fuzz"
  mkdir -p "$out/work/$t"
  echo "particleio fuzz: $t, $runs runs"
  "$bin" -runs="$runs" -max_total_time=20 -max_len=8192 -rss_limit_mb=2048 -seed=1 \
    "$out/work/$t" "$out/corpus/$t" >"$out/$t.log" 2>&1 || { tail -40 "$out/$t.log"; exit 1; }
  tail -1 "$out/$t.log"
done
# The later readers share their seconds: three at once, each bounded to a few seconds.
fuzz_later() {
  "$out/read_$1_fuzz" -runs="$runs" -max_total_time=4 -max_len=8192 -rss_limit_mb=2048 -seed=1 \
    "$out/work/$1" "$out/corpus/$1" >"$out/$1.log" 2>&1 || { echo "particleio fuzz: $1 failed" >"$out/$1.failed"; }
}
for t in "${later[@]}"; do
  mkdir -p "$out/work/$t"
  rm -f "$out/$t.failed"
  echo "particleio fuzz: $t, at most $runs runs or 4 s"
  spawn fuzz_later "$t"
done
wait
for t in "${later[@]}"; do
  if [ -f "$out/$t.failed" ]; then tail -40 "$out/$t.log"; exit 1; fi
  tail -1 "$out/$t.log"
done
echo "particleio fuzz: clean"
