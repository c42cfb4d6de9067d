#!/usr/bin/env bash
# Stopping flotad as systemd does:
#  1. SIGTERM while the databases are down (start-up retries): exit 0 at once;
#  2. SIGTERM while a report insert is held by a slow trigger: the message is
#     finished (stored, its alarm written, marked), then exit 0 within the bound.
# Usage: stop_test.sh <flotad> <source dir>
# Uses port 8080 (the service's fixed metrics port) and its own MariaDB.
set -euo pipefail
FLOTAD=$(realpath "$1") SRC=$(realpath "$2")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
# Sends SIGTERM and waits; sets status and ms.
term_and_wait() {
  local start end
  status=0
  start=$(date +%s%N)
  kill -TERM "$FLOTAD_PID"
  wait "$FLOTAD_PID" || status=$?
  end=$(date +%s%N)
  FLOTAD_PID=""
  ms=$(( (end - start) / 1000000 ))
}

echo "== 1. stop during the start-up retries; .env read before anything else"
export SRC_DB_HOST=127.0.0.1 SRC_DB_PORT=1
# TZ set in .env applies to the whole process, its log lines included.
printf 'TZ=<+05>-5\n' > "$WORK/.env"
before=$(TZ='<+05>-5' date '+%Y/%m/%d %H')
start_flotad
retrying() { [ "$(logged 'Error conectando a BD origen: ')" -ge 1 ]; }
wait_for 10 retrying || fail "no retry line"
term_and_wait
[ "$status" -eq 0 ] || fail "exit status $status during retries"
[ "$ms" -lt 1000 ] || fail "took $ms ms to stop during retries"
after=$(TZ='<+05>-5' date '+%Y/%m/%d %H')
first=$(head -c 13 "$WORK/flotad.log")
[ "$first" = "$before" ] || [ "$first" = "$after" ] || fail "log time $first, not the .env zone ($before)"
rm "$WORK/.env"
echo "exit 0 in $ms ms"

echo "== 2. stop while a report insert is held"
start_database fleet
IDENT=860000000000004
msg() {  # a speeding report (event 4, an alarm for the sample devices)
  "${MYSQL[@]}" flota -e "INSERT INTO flespi_1 (json_data) VALUES ('{\"ident\":\"$IDENT\",\"record.seqnum\":$1,\"report.code\":\"SPEED\",\"position.speed\":105,\"position.timestamp\":$(date +%s)}')"
}
msg 1
start_flotad
stored1() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1")" = 1 ]; }
wait_for 20 stored1 || fail "first message not stored"
q "CREATE TRIGGER lento BEFORE INSERT ON \`LOG_$IDENT\` FOR EACH ROW SET NEW.Reporte_Val4 = IF(SLEEP(3) = 0, NULL, NULL)"
msg 2
held() { [ "$(q "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'INSERT IGNORE INTO%'")" -ge 1 ]; }
wait_for 20 held || fail "the insert never started"
term_and_wait
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$ms" -lt 10000 ] || fail "took $ms ms to stop"
[ "$(q "SELECT COUNT(*) FROM \`LOG_$IDENT\`")" = 2 ] || fail "the held message was not stored"
[ "$(q "SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = '$IDENT'")" = 2 ] || fail "its alarm is missing"
[ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")" = 0 ] || fail "its row is not marked"
[ "$(logged 'Servicio detenido')" -eq 1 ] || fail "no stop line"
echo "finished the held message and exited 0 in $ms ms"
echo "2 passed, 0 failed"
