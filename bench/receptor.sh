#!/usr/bin/env bash
# The receiver of flespi's HTTP stream against the storing it feeds, on one
# machine: the fleet of 50 devices on the deployed layout (three databases
# under one account), real traffic's shape.
#
#   [MESSAGES=30000] [BATCHES="100 1000"] [RATE=200] bench/receptor.sh
#
# For each batch size, flotad with its receiver on and flotad-feeder --http
# posting MESSAGES messages as fast as the answers come: the rate the
# receiver accepted them at, and the rate the service stored them at (to the
# last one drained). Then the feeder at RATE messages/s for 15 s: the time
# from a batch's staging (the receiver's commit, just before its answer) to
# its messages' commit by the worker (their mark), p50 and p99.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/comun.sh
source bench/comun.sh
N=${MESSAGES:-30000}
BATCHES=${BATCHES:-100 1000}
RATE=${RATE:-200}
scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder >/dev/null

bench_db receptor
sed -e "s/seq_1_to_10/seq_1_to_50/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND 50/g" db/sample_fleet.sql >"$WORK/fleet.sql"
fresh() {
  "${MYSQL[@]}" -e "TRUNCATE gps_reportes.reportes_integracion" 2>/dev/null || true
  scripts/tres_bases.sh bench "$WORK/fleet.sql" >/dev/null
  use_three bench
}
pending() { "${MYSQL[@]}" -N bench_origen -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"; }
FLOTAD_RECEIVER_TOKEN=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export FLOTAD_RECEIVER_TOKEN TZ=UTC
start_flotad() {
  free_port RPORT
  free_port MPORT
  (cd "$WORK" && FLOTAD_RECEIVER_ADDR=127.0.0.1:$RPORT FLOTAD_METRICS_ADDR=127.0.0.1:$MPORT \
     exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad.log" 2>&1 &
  PIDS=($!)
  until (exec 3<>"/dev/tcp/127.0.0.1/$RPORT") 2>/dev/null; do sleep 0.05; done
}
stop_flotad() { kill "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true; PIDS=(); }

echo
echo "$N messages posted as fast as the answers come, 50 devices"
printf '%-12s %16s %16s %10s\n' batch accepted_msgs/s stored_msgs/s ratio
for b in $BATCHES; do
  fresh
  start_flotad
  t0=$(date +%s.%N)
  build-bench/flotad-feeder --http "127.0.0.1:$RPORT" --batch "$b" --count "$N" --devices 50 --seed 3 2>"$WORK/feeder.log"
  t1=$(date +%s.%N)
  until [ "$(pending)" = 0 ]; do sleep 0.05; done
  t2=$(date +%s.%N)
  stop_flotad
  awk -v b="$b" -v n="$N" -v a="$t0" -v c="$t1" -v d="$t2" \
    'BEGIN {printf "%-12s %16.0f %16.0f %10.2f\n", b, n / (c - a), n / (d - a), (n / (c - a)) / (n / (d - a))}'
done

echo
echo "from staging by the receiver to the worker's commit, the feeder at $RATE msgs/s for 15 s (ms)"
fresh
"${MYSQL[@]}" bench_origen -e "ALTER TABLE flespi_1 ADD COLUMN t_staged DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    ADD COLUMN t_marked DATETIME(6) NULL;
  CREATE TRIGGER marked BEFORE UPDATE ON flespi_1 FOR EACH ROW SET NEW.t_marked =
    IF(NEW.proceso_parseado = 1 AND OLD.proceso_parseado = 0, SYSDATE(6), OLD.t_marked)"
start_flotad
build-bench/flotad-feeder --http "127.0.0.1:$RPORT" --rate "$RATE" --count $((RATE * 15)) --devices 50 --seed 4 \
  2>"$WORK/feeder.log"
until [ "$(pending)" = 0 ]; do sleep 0.05; done
stop_flotad
"${MYSQL[@]}" -N bench_origen -e "SELECT TIMESTAMPDIFF(MICROSECOND, t_staged, t_marked) / 1000 FROM flespi_1
    WHERE t_marked IS NOT NULL ORDER BY 1" |
  awk '{a[NR] = $1} END {printf "p50 %.1f  p99 %.1f  max %.1f  (%d messages)\n", a[int(NR * 0.5) + 1], a[int(NR * 0.99) + 1], a[NR], NR}'
