#!/usr/bin/env bash
# The cluster fault test: flotad on a three-node Galera cluster behind HAProxy
# (scripts/cluster.sh), the feeder at 150 msgs/s through the sample fleet with
# controls of every type, and three faults: the node HAProxy writes to killed
# with SIGKILL, later restarted (it rejoins and takes the writes back), then
# the writer frozen with SIGSTOP for 60 s and released. After each fault it
# checks that no message, device alarm, control alert, notification or
# integration copy is stored twice, and at the end, with the feed drained, that
# every staged message was stored once and the counters equal the stored rows.
# It prints how long storing stopped at each fault.
#
#   scripts/cluster-test.sh            about four minutes
#   FREEZE=20 scripts/cluster-test.sh  a shorter freeze
#   STANDBY=1 scripts/cluster-test.sh  the same faults under two instances
#                                      taking turns on the table (FLOTAD_STANDBY);
#                                      the counters are then both instances' sums
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
FREEZE=${FREEZE:-60}
RATE=${RATE:-150}
STANDBY=${STANDBY:-}

scripts/deps.sh
cmake -S . -B build-cluster -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-cluster -j"$(nproc)" --target flotad flotad-feeder flotadctl db_tests >/dev/null

WORK=$(mktemp -d)
chmod 711 "$WORK"  # the nodes run as the mysql user when we are root
export FLOTAD_CLUSTER_DIR="$WORK/cluster"
FLOTAD_PID="" FLOTAD2_PID="" FEEDER_PID="" SAMPLER_PID=""
cleanup() {
  set +e
  for pid in $SAMPLER_PID $FEEDER_PID $FLOTAD_PID $FLOTAD2_PID; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  "$SRC/scripts/cluster.sh" stop
  [ -n "${KEEP_WORK:-}" ] && cp "$WORK/flotad.log" /tmp/flotad-cluster-test.log
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- flotad log (last 30 lines):" >&2; tail -30 "$WORK/flotad.log" >&2
  "$SRC/scripts/cluster.sh" status >&2 || true
  exit 1
}

echo "== starting the cluster"
ENVFILE=$(scripts/cluster.sh start) || fail "the cluster did not start"
# shellcheck disable=SC1090
source "$ENVFILE"
MYSQL=(mariadb --defaults-file="$FLOTAD_CLUSTER_DIR/client.cnf")
"${MYSQL[@]}" -e "CREATE DATABASE flota"
"${MYSQL[@]}" flota < db/schema.sql
"${MYSQL[@]}" flota < db/sample_fleet.sql
q() { "${MYSQL[@]}" -N flota -e "$1"; }
log_tables() { q "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'flota' AND TABLE_NAME LIKE 'LOG\\_%'"; }
for p in SRC DST ALERTA; do
  export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
         "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=flota"
done
export TZ=UTC
# A read through node 2 sees a commit made through node 1 when it waits for
# causality, and not before the node applied it without.
build-cluster/db_tests --gtest_filter='Galera.*' --gtest_brief=1 >"$WORK/galera.log" 2>&1 ||
  { cat "$WORK/galera.log" >&2; fail "the causal read test"; }
grep -q '1 test.*PASSED\|PASSED.*1 test' "$WORK/galera.log" || { cat "$WORK/galera.log" >&2; fail "the causal read test did not run"; }
echo "a causal read waits for a commit made through another node; a plain read does not see it"

# flotadctl check, on a Galera node, names a written table without a primary key.
q "CREATE TABLE LOG_sinclave (Reporte_NroMensaje VARCHAR(45))"
check=$(build-cluster/flotadctl check 2>/dev/null || true)
grep -q '^PROBLEM .*Galera node: the tables the service writes have a primary key' <<<"$check" ||
  fail "check did not see the table without a primary key: $check"
grep -q 'without one: `flota`.`LOG_sinclave`;' <<<"$check" || fail "check: $check"
q "DROP TABLE LOG_sinclave"
build-cluster/flotadctl check >/dev/null 2>&1 || fail "check finds a problem on the fresh cluster: $(build-cluster/flotadctl check 2>&1)"
echo "flotadctl check names a written table without a primary key on the cluster"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for METRICS in $(seq 18080 18180); do port_free "$METRICS" && break; done
export FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS
for DETAIL in $(seq $((METRICS + 1)) 18190); do port_free "$DETAIL" && break; done
export FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$DETAIL
BASICS=("$METRICS") DETAILS=("$DETAIL")
if [ -n "$STANDBY" ]; then
  export FLOTAD_STANDBY=yes
  for METRICS2 in $(seq $((DETAIL + 1)) 18195); do port_free "$METRICS2" && break; done
  for DETAIL2 in $(seq $((METRICS2 + 1)) 18199); do port_free "$DETAIL2" && break; done
  BASICS+=("$METRICS2") DETAILS+=("$DETAIL2")
fi
scrape() {  # scrape <port> <name>: its value on that endpoint
  local a
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  a=$(cat <&3); exec 3<&-
  awk -v n="$2" '$1 == n {print $2}' <<<"$a"
}
counter() {  # counter <name> [detailed]: its value, summed over the instances
  local p v sum=0 ports=("${BASICS[@]}")
  [ -n "${2:-}" ] && ports=("${DETAILS[@]}")
  for p in "${ports[@]}"; do
    v=$(scrape "$p" "$1") && [ -n "$v" ] || return 1
    sum=$((sum + ${v%.*}))
  done
  echo "$sum"
}
stored() { counter registros_procesados; }
logged_all() { cat "$WORK"/flotad*.log | grep -c -- "$1" || true; }
writer() { scripts/cluster.sh status | awk '/^proxy/ {sub("node", "", $NF); print $NF}'; }

(cd "$WORK" && exec "$SRC/build-cluster/flotad") >"$WORK/flotad.log" 2>&1 &
FLOTAD_PID=$!
if [ -n "$STANDBY" ]; then
  (cd "$WORK" && FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS2 FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$DETAIL2 \
    exec "$SRC/build-cluster/flotad") >"$WORK/flotad2.log" 2>&1 &
  FLOTAD2_PID=$!
fi
for _ in $(seq 1 100); do [ -n "$(stored 2>/dev/null)" ] && break; sleep 0.1; done
build-cluster/flotad-feeder --devices 10 --rate "$RATE" --duplicates 0 --seed 11 2>"$WORK/feeder.log" &
FEEDER_PID=$!
# One sample of the stored count every 0.2 s: "<ms since start> <count>".
T0=$(date +%s%3N)
(
  while :; do
    s=$(stored 2>/dev/null) && [ -n "$s" ] && echo "$(($(date +%s%3N) - T0)) $s"
    sleep 0.2
  done
) >"$WORK/samples" &
SAMPLER_PID=$!
now_ms() { echo $(($(date +%s%3N) - T0)); }

# The longest stretch without a stored message from `from` ms on (to the last
# sample), in seconds.
stall() {
  awk -v from="$1" '$1 >= from - 1000 { if (n && $2 > c) { g = $1 - t; if (g > m) m = g; t = $1 } else if (!n) t = $1; c = $2; n = 1 }
    END { printf "%.1f", m / 1000 }' "$WORK/samples"
}

# No message, alarm, control alert, notification or integration copy twice.
check_once() {
  local t dups
  for t in $(log_tables); do
    dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT MD5(Reporte_Completo)) FROM \`$t\`")
    [ "$dups" -eq 0 ] || fail "$t stores a message twice ($1)"
  done
  dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT Alerta_DispID, MD5(Alerta_ReporteCompleto)) FROM alertas")
  [ "$dups" -eq 0 ] || fail "$dups device alarms doubled ($1)"
  dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT AlerControl_IdControl, AlerControl_DispID, MD5(AlerControl_ReporteCompleto)) FROM alertas_controles")
  [ "$dups" -eq 0 ] || fail "$dups control alerts doubled ($1)"
  # A notification names the vehicle, the control's text and the report's time.
  dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT usuario, titulo, MD5(cuerpo), datos) FROM fcm_send")
  [ "$dups" -eq 0 ] || fail "$dups notifications doubled ($1)"
  dups=$(q "SELECT COUNT(*) - COUNT(DISTINCT Reporte_IdDisp, MD5(Reporte_Completo)) FROM gps_reportes.reportes_integracion")
  [ "$dups" -eq 0 ] || fail "$dups integration copies doubled ($1)"
}
# The service keeps up again: fewer than a second's messages pending.
caught_up() {
  local deadline=$((SECONDS + $1))
  until [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0" 2>/dev/null || echo 99999)" -lt "$RATE" ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}

sleep 20
caught_up 30 || fail "the service does not keep up before any fault"
echo "steady: $(stored) stored in $(($(now_ms) / 1000)) s through the proxy to node $(writer)"

# Refusals without effect, injected where the failovers only may put them: a
# trigger makes the next inserts into a table fail with a certification
# conflict (1213), counting down in a table the cluster does not replicate
# (so on the writer only). Each write must be run again, not lost.
inject() {  # inject <table> <code> <times>
  printf '%s\n' "DELIMITER //" \
    "CREATE TABLE IF NOT EXISTS inyeccion (tabla VARCHAR(64) PRIMARY KEY, codigo INT, veces INT) ENGINE=MyISAM //" \
    "REPLACE INTO inyeccion VALUES ('$1', $2, $3) //" \
    "CREATE OR REPLACE TRIGGER \`rechazo_$1\` BEFORE INSERT ON \`$1\` FOR EACH ROW BEGIN DECLARE c INT DEFAULT 0;
       SELECT codigo INTO c FROM inyeccion WHERE tabla = '$1' AND veces > 0; IF c > 0 THEN
       UPDATE inyeccion SET veces = veces - 1 WHERE tabla = '$1'; SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = c,
       MESSAGE_TEXT = 'rechazo inyectado'; END IF; END //" | "${MYSQL[@]}" flota
}
for t in alertas alertas_controles fcm_send LOG_860000000000001; do inject "$t" 1213 3; done
injected() { [ "$(q "SELECT SUM(veces) FROM inyeccion")" = 0 ]; }
for _ in $(seq 1 150); do injected && break; sleep 0.2; done
injected || fail "the injected refusals were not all met: $(q "SELECT * FROM inyeccion")"
for t in alertas alertas_controles fcm_send LOG_860000000000001; do q "DROP TRIGGER \`rechazo_$t\`"; done
echo "12 injected certification conflicts on four tables met; $(logged_all 'Sentencia rechazada sin efecto') statements run again so far"

declare -A STALLS
fault() {  # fault <name> <command...>: runs it, waits for storing to catch up, checks
  local name=$1 from; shift
  from=$(now_ms)
  "$@"
  caught_up 150 || fail "storing did not catch up after: $name"
  sleep 5
  STALLS[$name]=$(stall "$from")
  check_once "$name"
  echo "$name: storing stopped for ${STALLS[$name]} s at most; nothing doubled; writes go to node $(writer)"
}

W=$(writer)
fault "node $W killed (SIGKILL)" scripts/cluster.sh kill "$W"
sleep 10
fault "node $W restarted and back as the writer" scripts/cluster.sh restart "$W"
sleep 10
W=$(writer)
P=$(scripts/cluster.sh pid "$W")
freeze() { kill -STOP "$P"; sleep "$FREEZE"; kill -CONT "$P"; }
fault "node $W frozen (SIGSTOP) for $FREEZE s and released" freeze
sleep 10

kill "$FEEDER_PID"; wait "$FEEDER_PID" 2>/dev/null || true; FEEDER_PID=""
drained() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")" = 0 ]; }
for _ in $(seq 1 120); do drained && break; sleep 0.5; done
drained || fail "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") rows still pending after the feed stopped"
check_once "at the end"
logrows=0
for t in $(log_tables); do
  logrows=$((logrows + $(q "SELECT COUNT(*) FROM \`$t\`")))
done
# A row whose message was stored but whose mark was lost with its connection
# is found stored on the next pass and deleted as a duplicate: its message is
# in a log table, its row no longer staged.
staged=$(q "SELECT COUNT(*) FROM flespi_1")
deleted=$(counter flotad_duplicates_deleted_total detailed)
[ "$logrows" -eq $((staged + deleted)) ] ||
  fail "$logrows stored messages for $staged staged rows and $deleted deleted as already stored"
sleep 1
[ "$(stored)" -eq "$logrows" ] || fail "registros_procesados $(stored), $logrows messages stored"
failed_marks=$(logged_all 'Error batch update: ')
[ "$(counter errores)" -eq "$failed_marks" ] || fail "errores $(counter errores), $failed_marks failed marks logged"
# Every stored report whose event is an alarm of its device has its alarm,
# once: none lost to a refused or a broken write.
expected=0
for t in $(log_tables); do
  expected=$((expected + $(q "SELECT COUNT(*) FROM \`$t\` l WHERE (SELECT dispconf_alarma FROM dispositivos_configuracion c
    WHERE c.dispconf_dispid = l.Reporte_IdDisp AND c.DispConf_NroEvento = CAST(l.Reporte_Evento AS SIGNED) LIMIT 1) = 1")))
done
alarms=$(q "SELECT COUNT(*) FROM alertas")
[ "$alarms" -eq "$expected" ] || fail "$alarms device alarms for $expected stored alarm reports"
echo "drained: $logrows messages stored once each ($staged rows marked, $deleted found stored after a lost mark and deleted), $alarms device alarms, one per alarm report; counters equal the stored rows"
echo "statements refused without effect and run again: $(logged_all 'Sentencia rechazada sin efecto')"
echo "messages found stored after an unknown outcome: $(logged_all 'guardado pese al error del insert')"
[ -n "$STANDBY" ] && echo "turns taken: $(logged_all 'Turno de la tabla flespi_1 tomado'), lost: $(logged_all 'Turno de la tabla flespi_1 perdido')"
echo "seconds without storing, per fault:"
for k in "${!STALLS[@]}"; do printf '  %-55s %s\n' "$k" "${STALLS[$k]}"; done
echo "cluster test passed"
