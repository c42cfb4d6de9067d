#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs them side by
# side for the given seconds (default 15; a long run: scripts/fuzz.sh 3600),
# starting from fuzz/semillas and the corpus kept in build-fuzz/corpus. A
# finding stops its target with the crashing input saved as build-fuzz/crash-*;
# turn it into a table case of the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-15}
CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOTAD_FUZZ=ON \
  -DFLOTAD_BENCH=OFF >/dev/null
TARGETS=(decodificador mapa ida_y_vuelta dotenv cabeza_http)
cmake --build build-fuzz -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}" >/dev/null
# The targets run side by side, so a run lasts SECS whatever their number.
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  "build-fuzz/fuzz_$t" -max_total_time="$SECS" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "build-fuzz/corpus/$t" fuzz/semillas >"build-fuzz/$t.log" 2>&1 &
  pids+=($!)
done
found=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(awk '/stat::number_of_executed_units/{print $2}' "build-fuzz/$t.log")
  echo "fuzz_$t: ${runs:-0} inputs in ${SECS}s"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "build-fuzz/$t.log" >&2 || tail -20 "build-fuzz/$t.log" >&2
    echo "fuzz_$t found a fault" >&2
    found=1
  fi
done
[ "$found" -eq 0 ] || exit 1
echo "fuzzing: ${#TARGETS[@]} targets, no fault"
