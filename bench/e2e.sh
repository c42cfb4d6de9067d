#!/usr/bin/env bash
# End-to-end benchmark: flotad against the floor of the same work, in one run.
#
#   bench/e2e.sh [messages=20000] [devices=50]
#
# Stages the same messages (flotad-feeder, fixed seed) for each of three runs on
# a fresh copy of the same database: flotad itself, then floor_replay issuing the
# same statement sequence as a bare client with prepared statements reused, then
# the same client preparing, executing and closing every statement. Prints
# messages/s, statements and prepares per message (server counters), client
# and server CPU per message, flotad's peak RSS, and the ratios that count.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-20000}
DEVICES=${2:-50}

scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target flotad flotad-feeder floor_replay >/dev/null

export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-bench-$(id -u)}"
FLOTAD_PID=""
WORK=$(mktemp -d)
cleanup() {
  set +e
  [ -n "$FLOTAD_PID" ] && kill "$FLOTAD_PID" 2>/dev/null && wait "$FLOTAD_PID" 2>/dev/null
  scripts/db.sh stop
  rm -rf "$WORK"
}
trap cleanup EXIT
scripts/db.sh stop
# shellcheck disable=SC1090
source "$(scripts/db.sh start)"
MYSQL=(mariadb --no-defaults -h 127.0.0.1 -P "$FLOTAD_TEST_DB_PORT" -u "$FLOTAD_TEST_DB_USER" -p"$FLOTAD_TEST_DB_PASS")
SERVER_PID=$(cat "$FLOTAD_DB_DIR/mariadb.pid")
TICK=$(getconf CLK_TCK)

use_db() {
  for p in SRC DST ALERTA; do
    export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=$1"
  done
}

echo "staging $N messages for $DEVICES devices..." >&2
"${MYSQL[@]}" -e "CREATE DATABASE benchsrc"
"${MYSQL[@]}" benchsrc < db/schema.sql
use_db benchsrc
build-bench/flotad-feeder --devices "$DEVICES" --count "$N" --seed 42 --duplicates 0.02 --buffered 0.03 2>/dev/null
FLEET=$(sed -e "s/seq_1_to_10/seq_1_to_$DEVICES/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND $DEVICES/g" db/sample_fleet.sql)

fresh_copy() {
  "${MYSQL[@]}" -e "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; TRUNCATE gps_reportes.reportes_integracion"
  "${MYSQL[@]}" bench < db/schema.sql
  "${MYSQL[@]}" bench <<<"$FLEET"
  "${MYSQL[@]}" bench -e "INSERT INTO flespi_1 SELECT * FROM benchsrc.flespi_1"
  use_db bench
}
counter() { "${MYSQL[@]}" -N -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
pending() { "${MYSQL[@]}" -N bench -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"; }
stored() { "${MYSQL[@]}" -N bench -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"; }

declare -A RATE STMTS PREPS CLIENT SERVER
report() {  # report <name> <messages> <seconds> <client cpu us> <q0> <q1> <p0> <p1> <s0> <s1>
  local name=$1 n=$2 secs=$3 cpu=$4
  RATE[$name]=$(awk -v n="$n" -v s="$secs" 'BEGIN{printf "%.1f", n/s}')
  STMTS[$name]=$(awk -v n="$n" -v a="$5" -v b="$6" 'BEGIN{printf "%.2f", (b-a)/n}')
  PREPS[$name]=$(awk -v n="$n" -v a="$7" -v b="$8" 'BEGIN{printf "%.4f", (b-a)/n}')
  CLIENT[$name]=$(awk -v n="$n" -v c="$cpu" 'BEGIN{printf "%.0f", c/n}')
  SERVER[$name]=$(awk -v n="$n" -v a="$9" -v b="${10}" -v t="$TICK" 'BEGIN{printf "%.0f", (b-a)*1e6/t/n}')
}

echo "run 1/3: flotad" >&2
fresh_copy
q0=$(counter Questions) p0=$(counter Com_stmt_prepare) s0=$(ticks "$SERVER_PID")
start=$(date +%s.%N)
(cd "$WORK" && TZ=UTC exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad.log" 2>&1 &
FLOTAD_PID=$!
until [ "$(pending)" = 0 ]; do sleep 0.25; done
end=$(date +%s.%N)
cpu=$(( $(ticks "$FLOTAD_PID") * 1000000 / TICK ))
rss=$(awk '/VmHWM/{print $2}' "/proc/$FLOTAD_PID/status")
kill "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
q1=$(counter Questions) p1=$(counter Com_stmt_prepare) s1=$(ticks "$SERVER_PID")
n=$(stored)
report flotad "$n" "$(awk -v a="$start" -v b="$end" 'BEGIN{print b-a}')" "$cpu" "$q0" "$q1" "$p0" "$p1" "$s0" "$s1"

for mode in reuse prepare; do
  echo "run: floor_replay $mode" >&2
  fresh_copy
  q0=$(counter Questions) p0=$(counter Com_stmt_prepare) s0=$(ticks "$SERVER_PID")
  out=$(TZ=UTC build-bench/floor_replay "$mode")
  q1=$(counter Questions) p1=$(counter Com_stmt_prepare) s1=$(ticks "$SERVER_PID")
  n=$(sed -E 's/.*messages=([0-9]+).*/\1/' <<<"$out")
  secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
  cpu=$(sed -E 's/.*cpu_us=([0-9]+).*/\1/' <<<"$out")
  report "floor_$mode" "$n" "$secs" "$cpu" "$q0" "$q1" "$p0" "$p1" "$s0" "$s1"
done

echo
echo "$N messages staged, $n stored (the rest duplicates), $DEVICES devices"
printf '%-16s %10s %11s %11s %14s %14s\n' run msgs/s stmts/msg preps/msg client_us/msg server_us/msg
for name in flotad floor_reuse floor_prepare; do
  printf '%-16s %10s %11s %11s %14s %14s\n' "$name" "${RATE[$name]}" "${STMTS[$name]}" \
    "${PREPS[$name]}" "${CLIENT[$name]}" "${SERVER[$name]}"
done
echo "flotad peak RSS: $((rss / 1024)) MiB"
awk -v a="${RATE[flotad]}" -v b="${RATE[floor_reuse]}" -v c="${RATE[floor_prepare]}" \
  'BEGIN{printf "flotad / floor (prepared, reused):   %.2f\nflotad / prepare-per-call client:    %.2f\n", a/b, a/c}'
