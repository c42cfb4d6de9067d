#!/usr/bin/env bash
# Two instances taking turns on one staging table (FLOTAD_STANDBY) while the
# feeder writes real-shaped traffic: the active killed with SIGKILL five times
# at random moments (and started again, as a standby), frozen with SIGSTOP
# for longer than its lease and woken, and the server restarted. Every staged
# message is stored once: the outputs equal those of one instance storing the
# same rows without faults, row for row (so no alarm, alert or notification
# doubled); the woken instance stores nothing. Prints the seconds without
# storing after each fault.
# Usage: turnos_test.sh <flotad> <flotad-feeder> <flotadctl> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") FEEDER=$(realpath "$2") FLOTADCTL=$(realpath "$3") SRC=$(realpath "$4")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
PIDS=("" "")
trap 'for p in "${PIDS[@]}"; do [ -n "$p" ] && kill -CONT "$p" 2>/dev/null && kill -9 "$p" 2>/dev/null; done; cleanup' EXIT
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/inst0.log "$WORK"/inst1.log; do
    echo "--- $f (the turn's lines, then its end):" >&2
    grep -E "Turno|En espera|flotad " "$f" | tail -20 >&2
    tail -10 "$f" >&2
  done
  exit 1
}
start_database fleet
# A proximity alert depends on where the other vehicle was when the message
# was stored, so on how the live feeder's rows of different devices met in
# batches, which no second run repeats: that control is off here (the batch
# tests compare it on fixed traffic).
q "UPDATE control_alertas SET ControlAlerta_Estado = 0 WHERE IdControlAlerta = 13"
export FLOTAD_BATCH=1 FLOTAD_STANDBY=yes FLOTAD_STANDBY_LEASE=3 FLOTAD_STANDBY_RETRY=1
LEASE=3
free_port P0; free_port P1; free_port D0; free_port D1
BASIC=("$P0" "$P1") DETAIL=("$D0" "$D1")

start_inst() {  # start_inst <0|1>
  (cd "$WORK" && FLOTAD_METRICS_ADDR=127.0.0.1:${BASIC[$1]} FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:${DETAIL[$1]} \
    exec "$FLOTAD") >>"$WORK/inst$1.log" 2>&1 &
  PIDS[$1]=$!
}
health() { get "${DETAIL[$1]}" /health 2>/dev/null || true; }
# The instance that drains the table, by its health; none while the turn moves.
active() {
  local i
  for i in 0 1; do [ "$(health $i)" = '{"status":"ok"}' ] && { echo $i; return 0; }; done
  return 1
}
stored() { q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1" 2>/dev/null || echo 0; }
pending() { q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0" 2>/dev/null || echo 1; }
drained() { [ "$(pending)" = 0 ]; }
now() { date +%s.%N; }
# Seconds from the fault at $1 until a message is stored past count $2.
GAPS=()
resumed() { [ "$(stored)" -gt "$base" ]; }
gap() {  # gap <what> <fault time> <count at the fault>
  base=$3
  wait_for 60 resumed || fail "$1: storing did not resume"
  GAPS+=("$(awk -v a="$2" -v b="$(now)" -v w="$1" 'BEGIN { printf "%-26s %5.1f s\n", w, b - a }')")
}

start_inst 0
wait_for 30 active >/dev/null || fail "no instance took the turn"
start_inst 1
wait_for 30 eval '[ "$(health 1)" = "{\"status\":\"standby\"}" ]' || fail "second instance not standby: $(health 1)"
scrape=$(get "${DETAIL[1]}" /metrics)
grep -q '^flotad_active{table="flespi_1"} 0$' <<<"$scrape" || fail "standby's flotad_active: $(grep flotad_active <<<"$scrape")"
grep -q '^flotad_info{.*,role="standby"} 1$' <<<"$scrape" || fail "standby's flotad_info: $(grep flotad_info <<<"$scrape")"
"$FEEDER" --devices 10 --rate 40 --seed 21 2>/dev/null &
FEEDER_PID=$!
wait_for 30 eval '[ "$(stored)" -gt 20 ]' || fail "nothing stored"

echo "== 1. the active killed five times"
for k in 1 2 3 4 5; do
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  a=$(active) || { wait_for 30 active >/dev/null; a=$(active); }
  echo "instance $a (pid ${PIDS[$a]}) killed"
  t=$(now)
  kill -9 "${PIDS[$a]}"; wait "${PIDS[$a]}" 2>/dev/null || true
  # A commit the server had in hand still lands: counted from after it.
  sleep 0.3; c=$(stored)
  gap "SIGKILL $k" "$t" "$c"
  start_inst "$a"
done

echo "== 2. the active frozen past its lease, then woken"
wait_for 30 active >/dev/null || fail "no active after the kills"
a=$(active); b=$((1 - a))
echo "instance $a (pid ${PIDS[$a]}) frozen; instance $b (pid ${PIDS[$b]}): $(health $b)"
t=$(now)
kill -STOP "${PIDS[$a]}"
sleep 0.3; c=$(stored)
gap "SIGSTOP" "$t" "$c"
# Frozen for the lease once more after the takeover.
sleep "$LEASE"
kill -CONT "${PIDS[$a]}"
wait_for 20 eval '[ "$(health '"$a"')" = "{\"status\":\"standby\"}" ]' || fail "the woken instance is not standby: $(health "$a")"
wait_for 10 eval '[ "$(active)" = "$b" ]' || fail "the standby did not keep the turn"
grep -q "Turno de la tabla flespi_1 perdido" "$WORK/inst$a.log" || fail "the woken instance did not log its lost turn"
# flotadctl status asked at the standby's endpoints: its counters stand
# still while the active stores, and the table tells the verdict (never
# stalled: rows are stored; the feeder's rows may make the backlog grow).
json=$(FLOTAD_METRICS_ADDR=127.0.0.1:${BASIC[$a]} FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:${DETAIL[$a]} \
  "$FLOTADCTL" status --sample 2 --json) || true  # exit 1 when the feeder's rows made the backlog grow
grep -q '"counters":"a standby'"'"'s","verdict":"' <<<"$json" || fail "status at the standby: $json"
! grep -q '"verdict":"stalled"' <<<"$json" || fail "status at the standby: $json"
grep -q '"turn":{"active":{"host":"[^"]*","pid":'"${PIDS[$b]}"',' <<<"$json" || fail "status's turn: $json"

echo "== 3. the server restarted"
kill "$FEEDER_PID"; wait "$FEEDER_PID" 2>/dev/null || true; FEEDER_PID=""
"$FEEDER" --devices 10 --count 600 --seed 22 2>/dev/null
c=$(stored)
"$SRC/scripts/db.sh" halt
t=$(now)
sleep 3
"$SRC/scripts/db.sh" start >/dev/null
gap "server restart (3 s down)" "$t" "$c"
wait_for 120 drained || fail "not drained after the faults: $(pending) pending"

# flotadctl status names the active instance and the standby. A member that
# lost the turn while the server was down shows as having stopped renewing
# until its reconnection registers it again as the standby it now is.
names_both() {
  "$FLOTADCTL" status --sample 1 > "$WORK/status.txt" || true
  grep -q "^turn  *active .* pid ${PIDS[$(active)]} since " "$WORK/status.txt" &&
    grep -q "^  *standby .* pid " "$WORK/status.txt"
}
wait_for 20 names_both || true
grep -q "^turn  *active .* pid ${PIDS[$(active)]} since " "$WORK/status.txt" ||
  fail "status does not name the active: $(cat "$WORK/status.txt")"
grep -q "^  *standby .* pid " "$WORK/status.txt" || fail "status does not name the standby: $(cat "$WORK/status.txt")"
for i in 0 1; do kill -TERM "${PIDS[$i]}"; wait "${PIDS[$i]}" 2>/dev/null || true; PIDS[$i]=""; done
dump | sort > "$WORK/con_fallas.txt"
[ "$(grep -c '^alerta' "$WORK/con_fallas.txt")" -gt 0 ] || fail "no control alert in the run"
[ "$(grep -c '^alarma' "$WORK/con_fallas.txt")" -gt 0 ] || fail "no alarm in the run"

echo "== 4. the same rows stored by one instance without faults"
q "CREATE TABLE staged AS SELECT id, json_data FROM flespi_1"
restage
FLOTAD_STANDBY=no FLOTAD_METRICS_ADDR=127.0.0.1:$P0 start_flotad
wait_for 120 drained || fail "the reference run did not drain"
stop_flotad
dump | sort > "$WORK/sin_fallas.txt"
diff "$WORK/sin_fallas.txt" "$WORK/con_fallas.txt" > "$WORK/diff.txt" ||
  fail "the runs differ ($(wc -l < "$WORK/diff.txt") lines): $(head -5 "$WORK/diff.txt")"
echo "$(q "SELECT COUNT(*) FROM staged") messages, $(wc -l < "$WORK/sin_fallas.txt") output rows, the same as without faults"
echo "seconds without storing, per fault (lease $LEASE s, tries every 1 s):"
printf '  %s\n' "${GAPS[@]}"
echo "1 passed, 0 failed"
