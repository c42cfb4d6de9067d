#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway MariaDB and runs every
# test twice: under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
# then in the normal build (build/). Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
JOBS=$(nproc)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFLOTAD_SANITIZE=ON -DFLOTAD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-test-db-$(id -u)}"
trap 'scripts/db.sh stop' EXIT
# shellcheck disable=SC1090
source "$(scripts/db.sh start)"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
echo "== sanitizer build =="
(cd build-asan && ctest -j"$JOBS" --output-on-failure)
echo "== release build =="
(cd build && ctest -j"$JOBS" --output-on-failure)
