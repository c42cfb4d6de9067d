#!/usr/bin/env bash
# One transaction per batch (FLOTAD_BATCH=1) through faults a process test can
# make: the same staged traffic (the sample fleet, real traffic's shape) is
# stored once without faults, then again while flotad is killed with SIGKILL
# twice mid-run and the server is stopped and started mid-run. Every batch
# commits whole or not at all and is then stored again, so the second run's
# log rows, last positions, alarms, integration copies, control alerts,
# notifications and distance totals equal the first's, row for row.
# With FLOTAD_WORKERS set (several writers per table) both runs use it, and
# the proximity check's alerts, which may see a leader one batch apart, are
# left out of the comparison.
# Usage: lotes_test.sh <flotad> <flotad-feeder> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") FEEDER=$(realpath "$2") SRC=$(realpath "$3")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
start_database fleet
free_port METRICS_PORT
export FLOTAD_BATCH=1 FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT
[ "${FLOTAD_WORKERS:-1}" -gt 1 ] && export SIN_CERCANIA=1

pending() { q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0" 2>/dev/null; }
drained() { [ "$(pending)" = 0 ]; }
stored_at_least() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1" 2>/dev/null || echo 0)" -ge "$1" ]; }
"$FEEDER" --devices 10 --count 1500 --seed 21 2>/dev/null
q "CREATE TABLE staged AS SELECT id, json_data FROM flespi_1"

echo "== 1. without faults"
start_flotad
wait_for 120 drained || fail "not drained without faults: $(pending) pending"
stop_flotad
dump | sort > "$WORK/sin_fallas.txt"
[ "$(grep -c '^alerta' "$WORK/sin_fallas.txt")" -gt 0 ] || fail "no control alert in the run"
[ "$(grep -c '^alarma' "$WORK/sin_fallas.txt")" -gt 0 ] || fail "no alarm in the run"

# The same staging rows again, on empty outputs; the last third is staged
# only once the kills are over, so rows are pending when the server stops
# however fast the kills' runs drained the rest.
restage
corte=$(q "SELECT MIN(id) + (MAX(id) - MIN(id)) * 2 DIV 3 FROM staged")
q "DELETE FROM flespi_1 WHERE id > $corte"

echo "== 2. SIGKILL twice and the server stopped, mid-run"
total=$(q "SELECT COUNT(*) FROM flespi_1")
for parte in 4 2; do
  start_flotad
  wait_for 60 stored_at_least $((total / parte)) || fail "nothing stored before the kill"
  kill -9 "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
done
q "INSERT INTO flespi_1 (id, json_data) SELECT id, json_data FROM staged WHERE id > $corte"
# The server stops while a batch is open, by construction: another session
# holds every pending staging row locked, so the next batch stores its rows
# and then waits on its mark until the server goes.
"${MYSQL[@]}" flota -e "START TRANSACTION; SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0 FOR UPDATE;
  SELECT SLEEP(300)" >/dev/null 2>&1 &
LOCKER=$!
locked() { [ "$(q "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_rows_locked > 0")" -ge 1 ]; }
batch_waiting() { [ "$(q "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'")" -ge 1 ]; }
wait_for 30 locked || fail "the rows were not locked"
start_flotad
wait_for 60 batch_waiting || fail "no batch waited on the locked rows"
"$SRC/scripts/db.sh" halt
wait "$LOCKER" 2>/dev/null || true
sleep 1
"$SRC/scripts/db.sh" start >/dev/null
wait_for 120 drained || fail "not drained after the faults: $(pending) pending"
stop_flotad
[ "$(logged 'deshecho')" -ge 1 ] || [ "$(logged 'COMMIT')" -ge 1 ] ||
  fail "the server stopped without a batch rolled back"
dump | sort > "$WORK/con_fallas.txt"
diff "$WORK/sin_fallas.txt" "$WORK/con_fallas.txt" > "$WORK/diff.txt" ||
  fail "the runs differ ($(wc -l < "$WORK/diff.txt") lines): $(head -5 "$WORK/diff.txt")"
echo "$(wc -l < "$WORK/sin_fallas.txt") output rows, the same with and without the faults"
echo "1 passed, 0 failed"
