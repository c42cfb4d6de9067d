#!/usr/bin/env bash
# Two instances started with one settings file (no FLOTAD_STANDBY) on one
# staging table while the feeder writes: the second waits and says why (an
# error line, /health, flotad_instance_conflict, flotadctl status), takes the
# table over once the first stops, and every staged message is stored once:
# the outputs equal those of one instance storing the same rows, row for row.
# Usage: guardia_test.sh <flotad> <flotad-feeder> <flotadctl> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") FEEDER=$(realpath "$2") FLOTADCTL=$(realpath "$3") SRC=$(realpath "$4")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
PIDS=("" "")
trap 'for p in "${PIDS[@]}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null; done; cleanup' EXIT
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/inst0.log "$WORK"/inst1.log; do echo "--- $f:" >&2; tail -15 "$f" >&2; done
  exit 1
}
start_database fleet
# A proximity alert depends on how the live feeder's rows met in batches,
# which no second run repeats: that control is off here.
q "UPDATE control_alertas SET ControlAlerta_Estado = 0 WHERE IdControlAlerta = 13"
free_port P0; free_port P1; free_port D0; free_port D1
BASIC=("$P0" "$P1") DETAIL=("$D0" "$D1")
start_inst() {  # start_inst <0|1>: the same settings but the ports
  (cd "$WORK" && FLOTAD_METRICS_ADDR=127.0.0.1:${BASIC[$1]} FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:${DETAIL[$1]} \
    exec "$FLOTAD") >>"$WORK/inst$1.log" 2>&1 &
  PIDS[$1]=$!
}
health() { get "${DETAIL[$1]}" /health 2>/dev/null || true; }
conflict() { get "${DETAIL[$1]}" /metrics | awk '$1 == "flotad_instance_conflict{table=\"flespi_1\"}" {print $2}'; }
pending() { q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"; }
drained() { [ "$(pending)" = 0 ]; }

start_inst 0
wait_for 30 eval '[ "$(health 0)" = "{\"status\":\"ok\"}" ]' || fail "the first instance is not healthy: $(health 0)"
start_inst 1
"$FEEDER" --devices 10 --rate 60 --count 600 --seed 31 2>/dev/null &
FEEDER_PID=$!
wait_for 30 eval 'grep -q "Otra instancia procesa la tabla flespi_1" "$WORK/inst1.log"' ||
  fail "the second instance did not say that another one drains the table"
grep -q "Otra instancia procesa la tabla flespi_1: .* pid ${PIDS[0]} (desde .* UTC), sin FLOTAD_STANDBY - esta no la procesa" \
  "$WORK/inst1.log" || fail "the line does not name the first instance: $(grep Otra "$WORK/inst1.log")"
h=$(health 1)
grep -q '"status":"unhealthy".*another instance drains the table without FLOTAD_STANDBY: .* pid '"${PIDS[0]}" <<<"$h" ||
  fail "the second instance's health: $h"
[ "$(conflict 1) $(conflict 0)" = "1 0" ] || fail "flotad_instance_conflict: second $(conflict 1), first $(conflict 0)"
st=$("$FLOTADCTL" status --sample 0s) || true
grep -q "^turn  *active .* pid ${PIDS[0]} since " <<<"$st" || fail "status names no active: $st"
grep -q "kept waiting, a second instance without FLOTAD_STANDBY: .* pid ${PIDS[1]} " <<<"$st" ||
  fail "status does not name the waiting instance: $st"
echo "the second instance waits, and says so on its log, /health, its metrics and flotadctl status"

wait "$FEEDER_PID"; FEEDER_PID=""
wait_for 60 drained || fail "not drained: $(pending) pending"
[ "$(grep -c "Otra instancia procesa la tabla" "$WORK/inst1.log")" -le 2 ] ||
  fail "the waiting instance repeats its line more than once a minute"
# The first one stops; the second takes the table over and stores the rest.
kill -TERM "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true; PIDS[0]=""
"$FEEDER" --devices 10 --count 200 --seed 32 2>/dev/null
wait_for 60 drained || fail "the second instance did not take over: $(pending) pending"
grep -q "La otra instancia ya no procesa la tabla flespi_1: esta la procesa" "$WORK/inst1.log" ||
  fail "the takeover is not logged"
[ "$(health 1)" = '{"status":"ok"}' ] && [ "$(conflict 1)" = 0 ] || fail "after the takeover: $(health 1), $(conflict 1)"
kill -TERM "${PIDS[1]}"; wait "${PIDS[1]}" 2>/dev/null || true; PIDS[1]=""
dump | sort > "$WORK/dos.txt"
[ "$(grep -c '^alerta' "$WORK/dos.txt")" -gt 0 ] || fail "no control alert in the run"

q "CREATE TABLE staged AS SELECT id, json_data FROM flespi_1"
restage
FLOTAD_METRICS_ADDR=127.0.0.1:$P0 start_flotad
wait_for 120 drained || fail "the reference run did not drain"
stop_flotad
dump | sort > "$WORK/una.txt"
diff "$WORK/una.txt" "$WORK/dos.txt" > "$WORK/diff.txt" ||
  fail "two instances stored otherwise than one ($(wc -l < "$WORK/diff.txt") lines): $(head -5 "$WORK/diff.txt")"
echo "$(q "SELECT COUNT(*) FROM staged") messages, $(wc -l < "$WORK/una.txt") output rows: the same as one instance"
echo "1 passed, 0 failed"
