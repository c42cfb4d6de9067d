#!/usr/bin/env bash
# flespi's HTTP stream received by flotad itself: the feeder speaks the stream
# (one POST at a time, each batch again until acknowledged) at a few hundred
# messages a second while flotad is killed with SIGKILL three times and the
# database server is restarted once. Every message the feeder had
# acknowledged is stored exactly once, no alarm or alert is doubled, and the
# feeder's count of acknowledged messages is the stored count.
# Usage: receptor_test.sh <flotad> <flotad-feeder> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") FEEDER=$(realpath "$2") SRC=$(realpath "$3")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
start_database fleet
free_port METRICS_PORT
free_port RECEIVER_PORT
export FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT FLOTAD_RECEIVER_ADDR=127.0.0.1:$RECEIVER_PORT
FLOTAD_RECEIVER_TOKEN=$(head -c 30 /dev/urandom | base64 | tr -d '/+=' | head -c 40)
export FLOTAD_RECEIVER_TOKEN
TOTAL=6000
pending() { q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0" 2>/dev/null || echo 1; }
staged() { q "SELECT COUNT(*) FROM flespi_1" 2>/dev/null || echo 0; }
staged_at_least() { [ "$(staged)" -ge "$1" ]; }
drained() { [ "$(pending)" = 0 ]; }
receiving() { (exec 3<>"/dev/tcp/127.0.0.1/$RECEIVER_PORT") 2>/dev/null; }

start_flotad
wait_for 30 receiving || fail "the receiver does not listen on $RECEIVER_PORT"
grep -q "receptor 127.0.0.1:$RECEIVER_PORT/flespi" "$WORK/flotad.log" || fail "the start-up line names no receiver"
"$FEEDER" --http "127.0.0.1:$RECEIVER_PORT" --rate 300 --count "$TOTAL" --devices 10 --seed 5 --duplicates 0 \
  2>"$WORK/feeder.log" &
FEEDER_PID=$!

for k in 1 2 3; do
  wait_for 60 staged_at_least $((k * TOTAL / 5)) || fail "nothing staged before kill $k"
  kill -9 "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
  sleep 0.5  # the feeder's POSTs fail meanwhile: it sends them again
  start_flotad
  wait_for 30 receiving || fail "the receiver did not come back after kill $k"
done
"$SRC/scripts/db.sh" halt
sleep 1
"$SRC/scripts/db.sh" start >/dev/null
wait "$FEEDER_PID" || fail "the feeder failed: $(tail -3 "$WORK/feeder.log")"
FEEDER_PID=""
confirmed=$(sed -n 's/.*: \([0-9]*\) mensajes confirmados en .*/\1/p' "$WORK/feeder.log")
[ "$confirmed" = "$TOTAL" ] || fail "the feeder acknowledged '$confirmed' of $TOTAL: $(tail -3 "$WORK/feeder.log")"
wait_for 120 drained || fail "not drained: $(pending) pending"
stop_flotad

stored=0
for t in $(log_tables); do stored=$((stored + $(q "SELECT COUNT(*) FROM \`$t\`"))); done
distinct=0
for t in $(log_tables); do
  distinct=$((distinct + $(q "SELECT COUNT(DISTINCT Reporte_FechaGPS, MD5(Reporte_Completo)) FROM \`$t\`")))
done
[ "$stored" = "$TOTAL" ] || fail "$stored log rows for $TOTAL acknowledged messages"
[ "$distinct" = "$TOTAL" ] || fail "$distinct distinct log rows for $TOTAL messages"
[ "$(q "SELECT COUNT(*) - COUNT(DISTINCT Alerta_DispID, Alerta_FechaGPS, MD5(Alerta_ReporteCompleto)) FROM alertas")" = 0 ] ||
  fail "an alarm doubled"
[ "$(q "SELECT COUNT(*) FROM alertas")" -gt 0 ] || fail "no alarm in the run"
[ "$(q "SELECT COUNT(*) - COUNT(DISTINCT AlerControl_Tipo, AlerControl_IdControl, AlerControl_DispID, AlerControl_FechaGPS) FROM alertas_controles")" = 0 ] ||
  fail "a control alert doubled"
repeated=$(sed -n 's/.*(\([0-9]*\) envíos repetidos).*/\1/p' "$WORK/feeder.log")
[ "${repeated:-0}" -gt 0 ] || fail "the faults made the feeder repeat nothing"
echo "$TOTAL messages acknowledged through three SIGKILLs and a server restart ($repeated batches sent again): each stored once"
echo "1 passed, 0 failed"
