#!/usr/bin/env bash
# Runs the flotad binary as an operator would and checks what it does:
#  1. every database down: the metrics endpoint answers zeros and the source
#     retry line comes every 5 seconds, the other databases untried;
#  2. with a database up: .env does not override the environment, staged
#     messages are stored once each and the counters agree;
#  3. the database stops mid-run and returns: the service retries and
#     reconnects, every message is stored once, no alarm is doubled, and the
#     counters agree with the stored messages and the failed marks.
# Usage: service_process_test.sh <flotad> <flotad-feeder> <source dir>
# Uses port 8080 (the service's fixed metrics port) and its own MariaDB.
set -euo pipefail
FLOTAD=$(realpath "$1") FEEDER=$(realpath "$2") SRC=$(realpath "$3")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
metrics() { curl -s --max-time 2 localhost:8080/metrics; }
# The rows of the ten devices' log tables, in $logrows; fails when a table
# holds a message twice or a report not dated by its message ($1: when). The
# feeder sends real traffic's shape: most messages carry no record.seqnum, so
# a message is told by its stored text (which holds its time to the second).
count_log_rows() {
  local i t dups
  logrows=0
  for i in $(seq 1 10); do
    t=$(printf 'LOG_86%013d' "$i")
    logrows=$((logrows + $(q "SELECT COUNT(*) FROM \`$t\`")))
    dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT MD5(Reporte_Completo)) FROM \`$t\`")
    [ "$dups" -eq 0 ] || fail "$t stores a message twice$1"
    [ "$(q "SELECT COUNT(*) FROM \`$t\` WHERE Reporte_FechaGPS < '2020-01-01'")" -eq 0 ] ||
      fail "$t holds reports dated 1969$1"
  done
}

echo "== 0. a TLS switch that is neither yes nor no stops the start"
status=0
(cd "$WORK" && SRC_DB_TLS=sometimes exec "$FLOTAD") >"$WORK/tls.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "flotad with SRC_DB_TLS=sometimes exited $status"
[ "$(wc -l <"$WORK/tls.log")" -eq 1 ] && grep -q 'SRC_DB_TLS="sometimes"' "$WORK/tls.log" ||
  fail "expected one line naming SRC_DB_TLS: $(cat "$WORK/tls.log")"

echo "== 1. every database down"
for p in SRC DST ALERTA; do unset "${p}_DB_HOST" "${p}_DB_PORT" "${p}_DB_USER" "${p}_DB_PASS" "${p}_DB_NAME"; done
export SRC_DB_HOST=127.0.0.1 SRC_DB_PORT=1 DST_DB_HOST=127.0.0.1 DST_DB_PORT=1
start_flotad
wait_for 5 metrics >/dev/null || fail "metrics endpoint never answered"
[ "$(metrics)" = $'registros_procesados 0\nerrores 0' ] || fail "unexpected metrics: $(metrics)"
sleep 5.6
n=$(logged "Error conectando a BD origen: ")
[ "$n" -eq 2 ] || fail "expected 2 source retry lines in 5.6 s, got $n"
[ "$(logged 'BD destino')" -eq 0 ] || fail "destination tried before the source opened"
[ "$(logged 'No se pudo cargar el archivo .env')" -eq 1 ] || fail "missing .env not reported"
stop_flotad

echo "== 2. database up, .env under the environment"
start_database fleet
# The alert settings name the same server differently: the source and
# destination share one pool, the alert database has its own.
export ALERTA_DB_HOST=localhost
printf 'SRC_DB_NAME=wrong\nSRC_DB_PORT=1\nexport DST_DB_NAME="wrong"\n' > "$WORK/.env"
"$FEEDER" --devices 10 --count 300 --seed 5 2>/dev/null
start_flotad
pending() { "${MYSQL[@]}" -N flota -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0" 2>/dev/null; }
drained() { [ "$(pending)" = 0 ]; }
wait_for 60 drained || fail "staging table not drained: $(pending) pending"
stored=$("${MYSQL[@]}" -N flota -e "SELECT COUNT(*) FROM flespi_1")
count_log_rows ""
[ "$logrows" -eq "$stored" ] || fail "log tables hold $logrows rows for $stored stored messages"
[ "$(metrics)" = "registros_procesados $stored"$'\n'"errores 0" ] || fail "metrics: $(metrics), stored $stored"
echo "stored $stored messages of 300 staged (the rest were duplicates)"

# A flood of idle connections on the metrics port takes neither the endpoint
# nor the database connections down.
flood=()
for _ in $(seq 1 300); do
  { exec {fd}<>/dev/tcp/127.0.0.1/8080; } 2>/dev/null && flood+=("$fd")
done
"$FEEDER" --devices 10 --count 30 --seed 9 2>/dev/null
wait_for 20 drained || fail "messages staged during the flood were not stored"
start=$(date +%s%N)
metrics | grep -q registros_procesados || fail "no scrape answer during the flood"
[ $(( ($(date +%s%N) - start) / 1000000 )) -lt 1000 ] || fail "scrape took over a second during the flood"
for fd in "${flood[@]}"; do exec {fd}<&-; done
echo "${#flood[@]} idle connections on the metrics port: scrapes and storing went on"

echo "== 3. the database stops and comes back mid-run"
"$FEEDER" --devices 10 --count 600 --rate 150 --seed 6 2>/dev/null &
FEEDER_PID=$!
sleep 2
"$SRC/scripts/db.sh" halt
pinged() { [ "$(logged 'srcDB ping error: ')" -ge 1 ] || [ "$(logged 'Lost connection')" -ge 1 ]; }
wait_for 30 pinged || fail "no failure seen after the server stopped"
sleep 6
[ "$(logged 'Reintento srcDB en 5s: ')" -ge 1 ] || fail "no retry line while the server was down"

"$SRC/scripts/db.sh" start >/dev/null
wait "$FEEDER_PID" || true
wait_for 90 drained || fail "messages staged around the restart were not stored"
[ "$(logged 'dstDB ping error: ')" -eq 0 ] || fail "the destination shares the source's reopened pool"
[ "$(logged ' restablecida tras ')" -eq "$(logged 'DB ping error: ')" ] ||
  fail "a reopened pool did not say it came back"
# Invariants: every message stored once, no alarm doubled, counters that agree.
count_log_rows " after the restart"
marked=$("${MYSQL[@]}" -N flota -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1")
[ "$marked" -le "$logrows" ] || fail "$marked rows marked for $logrows stored messages"
# An alarm stores its report's own text, which carries the message number:
# two rows with the same text are one message alarmed twice.
alarm_dups=$("${MYSQL[@]}" -N flota -e "SELECT COUNT(*) - COUNT(DISTINCT Alerta_DispID, MD5(Alerta_ReporteCompleto)) FROM alertas")
[ "$alarm_dups" -eq 0 ] || fail "$alarm_dups alarms doubled"
failed_marks=$(logged 'Error batch update: ')
[ "$(metrics)" = "registros_procesados $logrows"$'\n'"errores $failed_marks" ] ||
  fail "metrics: $(metrics); $logrows stored, $failed_marks failed marks"
echo "reconnected and drained: $logrows messages stored once each"
echo "1 passed, 0 failed"
