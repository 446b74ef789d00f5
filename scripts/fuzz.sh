#!/usr/bin/env bash
# fuzz.sh [SECONDS] [NAME...]
#
# Builds the libFuzzer targets of tests/fuzz (clang 14, with AddressSanitizer
# and UndefinedBehaviorSanitizer) in one build folder and runs each for
# SECONDS (default 20), or only the NAMEs given (e.g. state_record). Each run
# starts from the seed corpus in the repository and keeps what it finds in
# $FUZZ_BUILD/corpus/<name>; a crashing input is saved to
# $FUZZ_BUILD/crashes/<name>/ and makes the script fail. Copy such a file to
# tests/fuzz/corpus/<name>/ once the fault is fixed: ctest replays it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
seconds=${1:-20}
shift || true
build=${FUZZ_BUILD:-$repo/build-sanitize}
jobs=${JOBS:-2}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$repo" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DBINDLE_SANITIZE=ON -DBINDLE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in "$repo"/tests/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

failed=()
for name in "${names[@]}"; do
  exe=$(find "$build/tests" -name "fuzz_$name" -type f -perm -u+x | head -n1)
  [ -n "$exe" ] || { echo "fuzz: no target fuzz_$name" >&2; exit 2; }
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  dict=()
  for d in "$repo/tests/fuzz/$name.dict" "$repo/tests/mdns/packet_fuzzer.dict"; do
    if [ -f "$d" ] && { [ "$d" = "$repo/tests/fuzz/$name.dict" ] || [ "$name" = mdns_packet ]; }; then
      dict=(-dict="$d"); break
    fi
  done
  echo "== fuzz $name for ${seconds}s"
  if ! "$exe" "$work" "$repo/tests/fuzz/corpus/$name" "${dict[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/fuzz-$name.log"; then
    failed+=("$name")
    tail -n 40 "$build/fuzz-$name.log" >&2
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz-$name.log" | tr '\n' ' ' || true
  echo
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes in: ${failed[*]} (inputs under $build/crashes/)" >&2
  exit 1
fi
echo "fuzz: no crash in ${names[*]}"
