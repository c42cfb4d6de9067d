#!/usr/bin/env bash
# End-to-end benchmark: flotad against the floor of the same work, in one run.
#
#   [ROUNDS=3] [HISTORY=rows] [HISTORY_DEVICES=4] [TRAFFIC=real|position-timestamp] [DURABLE=1]
#   [LAYOUT=three|one] [PROFILE=0] [ONLY="variant ..."] [TABLES=existing] [BASELINE=path/to/flotad]
#   [CLUSTER=1] bench/e2e.sh [messages=12000] [devices=50]
#
# LAYOUT=three (the default) runs flotad on the layout fleets deploy: three
# databases (source, destination, alert) on one server under one account;
# flotad_batch_onedb is the same service with the three roles in one database.
# LAYOUT=one runs every variant on one database. The floors are bare clients
# of one database either way: the same rows and statements, whatever the
# names. After the rounds, one more flotad_batch run with the server's general
# log on counts its statements per stored message by kind (PROFILE=0 skips it).
#
# CLUSTER=1 measures, in each round, flotad on the single server, then through
# HAProxy on a three-node Galera cluster (scripts/cluster.sh): one instance,
# two instances on two staging tables (the devices split between them), and
# the one-connection floor replayed through the same proxy; it prints the
# rates and their ratios to the single server's run of the same round.
#
# TRAFFIC=real (the default) stages messages shaped like real flespi traffic:
# dated by `timestamp`, most without record.seqnum, 15 % heartbeats without a
# position. TRAFFIC=position-timestamp stages the older shape (position.timestamp
# and record.seqnum on every message, always a position).
#
# TABLES=existing: every device's log table exists before each run (empty),
# as after the service's first start; by default each run creates them.
#
# With HISTORY, the run measures flotad and the one-connection floor twice:
# with empty log tables, then with the log tables of HISTORY_DEVICES devices
# grown to HISTORY rows each (rows of a real report's size, dated before the
# feed; half of those devices send no message numbers, and their history has
# none either), and prints both rates and the ratios.
#
# Stages the same messages (flotad-feeder, fixed seed) and drains them, each
# time from a fresh copy of the same database, with: flotad itself;
# floor_replay issuing the same statement sequence as a bare client with
# prepared statements reused, on one connection and on three (split as the
# service's three pools split them); the bare client preparing, executing
# and closing every statement; and the batched floor (floor_replay batch: the
# same rows, a transaction per batch, multi-row statements). Prints, as medians over the rounds, messages/s,
# statements and prepares per message (server counters), client and server CPU
# per message, flotad's peak RSS, and the ratios that count.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-12000}
DEVICES=${2:-50}
ROUNDS=${ROUNDS:-3}
HISTORY=${HISTORY:-0}
HISTORY_DEVICES=${HISTORY_DEVICES:-4}
TRAFFIC=${TRAFFIC:-real}
SHAPE=()
case "$TRAFFIC" in
  real) ;;
  position-timestamp) SHAPE=(--position-timestamp) ;;
  *) echo "TRAFFIC must be real or position-timestamp" >&2; exit 2 ;;
esac

# shellcheck source=bench/comun.sh
source bench/comun.sh
scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder floor_replay >/dev/null
free_port METRICS_PORT
free_port DETAIL_PORT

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
MYSQL=(mariadb --defaults-file="$FLOTAD_DB_DIR/client.cnf")
SERVER_PID=$(cat "$FLOTAD_DB_DIR/mariadb.pid")
# DURABLE=1: every commit flushed to disk, as a production server runs; by
# default the throwaway server flushes once a second.
if [ "${DURABLE:-0}" = 1 ]; then
  "${MYSQL[@]}" -e "SET GLOBAL innodb_flush_log_at_trx_commit = 1"
fi
COMMITS=$("${MYSQL[@]}" -N -e "SELECT IF(@@innodb_flush_log_at_trx_commit = 1, 'durable', 'flushed once a second')")
TICK=$(getconf CLK_TCK)

# The service's three databases: use_three <prefix> (bench/comun.sh).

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
NO_SEQNUM=0
[ "$HISTORY" -gt 0 ] && NO_SEQNUM=$((HISTORY_DEVICES / 2))
build-bench/flotad-feeder --devices "$DEVICES" --count "$N" --seed 42 --duplicates 0.02 --buffered 0.03 \
  --no-seqnum "$NO_SEQNUM" "${SHAPE[@]}" 2>/dev/null
# Messages flotad will store: one per device and message number, or per
# distinct text for messages without a number.
EXPECTED=$("${MYSQL[@]}" -N benchsrc -e "SELECT COUNT(DISTINCT JSON_VALUE(json_data, '\$.ident'), \
  COALESCE(JSON_VALUE(json_data, '\$.\"record.seqnum\"'), MD5(json_data))) FROM flespi_1")
FLEET=$(sed -e "s/seq_1_to_10/seq_1_to_$DEVICES/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND $DEVICES/g" db/sample_fleet.sql)

printf '%s\n' "$FLEET" >"$WORK/fleet.sql"
if [ "${TABLES:-}" = existing ]; then
  for ((i = 1; i <= DEVICES; i++)); do build-bench/floor_replay ddl "$(printf 'LOG_86%013d' "$i")"; done >"$WORK/tables.sql"
fi
STAGING=bench
fresh_copy() {  # fresh_copy [three]: the staged rows and the fleet, in one database or in three
  "${MYSQL[@]}" -e "DROP DATABASE IF EXISTS bench; TRUNCATE gps_reportes.reportes_integracion"
  if [ "${1:-}" = three ]; then
    scripts/tres_bases.sh bench "$WORK/fleet.sql" >/dev/null
    STAGING=bench_origen
    use_three bench
  else
    "${MYSQL[@]}" -e "CREATE DATABASE bench"
    "${MYSQL[@]}" bench < db/schema.sql
    "${MYSQL[@]}" bench <"$WORK/fleet.sql"
    STAGING=bench
    use_db bench
  fi
  "${MYSQL[@]}" "$STAGING" -e "INSERT INTO flespi_1 SELECT * FROM benchsrc.flespi_1"
  if [ -f "$WORK/tables.sql" ]; then
    "${MYSQL[@]}" "$([ "$STAGING" = bench ] && echo bench || echo bench_destino)" <"$WORK/tables.sql"
  fi
}
counter() { "${MYSQL[@]}" -N -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stored() { "${MYSQL[@]}" -N "$STAGING" -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"; }

# One run: prints "rate stmts_per_msg preps_per_msg client_us_per_msg server_us_per_msg".
measure() {  # measure <messages> <seconds> <client cpu us> <q0> <q1> <p0> <p1> <s0> <s1>
  awk -v n="$1" -v secs="$2" -v cpu="$3" -v q0="$4" -v q1="$5" -v p0="$6" -v p1="$7" \
      -v s0="$8" -v s1="$9" -v t="$TICK" \
      'BEGIN{printf "%.1f %.2f %.4f %.0f %.0f\n", n/secs, (q1-q0)/n, (p1-p0)/n, cpu/n, (s1-s0)*1e6/t/n}'
}

# Watch the service's own counter with shell built-ins only: spawning a client
# every few milliseconds would take CPU from the two processes being measured.
read_stored() {
  STORED=""
  exec 3<>"/dev/tcp/127.0.0.1/$METRICS_PORT" || return 0
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  while read -r key value <&3; do [ "$key" = registros_procesados ] && STORED=$value; done
  exec 3<&-
}

# The mean time of a batch, from its read to its commit, in ms: the most a
# stored row waits, once read, before the fleet application sees it.
read_batch_ms() {
  local key value sum=0 count=0
  exec 3<>"/dev/tcp/127.0.0.1/$DETAIL_PORT" || { echo 0; return 0; }
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  while read -r key value <&3; do
    case $key in
      flotad_batch_seconds_sum) sum=$value ;;
      flotad_batch_seconds_count) count=$value ;;
    esac
  done
  exec 3<&-
  awk -v s="$sum" -v c="$count" 'BEGIN{printf "%.1f", (c > 0 ? s * 1000 / c : 0)}'
}

run_flotad() {  # run_flotad [memo: 1, or 0 for the plain sequence] [batch: 1 for one transaction per batch, the service's default]
  local q0 p0 s0 q1 p1 s1 start end cpu memo=${1:-1} batch=${2:-0}
  q0=$(counter Questions) p0=$(counter Com_stmt_prepare) s0=$(ticks "$SERVER_PID")
  start=$(date +%s.%N)
  (cd "$WORK" && FLOTAD_MEMO=$memo FLOTAD_BATCH=$batch FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT \
    FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$DETAIL_PORT TZ=UTC \
    exec "${FLOTAD_BIN:-$OLDPWD/build-bench/flotad}") >"$WORK/flotad.log" 2>&1 &
  FLOTAD_PID=$!
  read_stored 2>/dev/null
  until [ "$STORED" = "$EXPECTED" ]; do
    sleep 0.1
    read_stored 2>/dev/null
  done
  end=$(date +%s.%N)
  cpu=$(( $(ticks "$FLOTAD_PID") * 1000000 / TICK ))
  local rss batch_ms
  rss=$(awk '/VmHWM/{print $2}' "/proc/$FLOTAD_PID/status")
  batch_ms=$(read_batch_ms 2>/dev/null)
  kill "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
  q1=$(counter Questions) p1=$(counter Com_stmt_prepare) s1=$(ticks "$SERVER_PID")
  echo "$(measure "$(stored)" "$(awk -v a="$start" -v b="$end" 'BEGIN{print b-a}')" "$cpu" \
    "$q0" "$q1" "$p0" "$p1" "$s0" "$s1") $rss $batch_ms"
}

run_floor() {  # run_floor <mode> [3]
  local q0 p0 s0 q1 p1 s1 out
  q0=$(counter Questions) p0=$(counter Com_stmt_prepare) s0=$(ticks "$SERVER_PID")
  out=$(TZ=UTC build-bench/floor_replay "$@")
  q1=$(counter Questions) p1=$(counter Com_stmt_prepare) s1=$(ticks "$SERVER_PID")
  measure "$(sed -E 's/.*messages=([0-9]+).*/\1/' <<<"$out")" \
    "$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")" "$(sed -E 's/.*cpu_us=([0-9]+).*/\1/' <<<"$out")" \
    "$q0" "$q1" "$p0" "$p1" "$s0" "$s1"
}

# History devices, "<ident> <numbered>": the first and the last
# HISTORY_DEVICES / 2 (the last ones send no message numbers).
history_idents() {
  local i
  for ((i = 1; i <= HISTORY_DEVICES - NO_SEQNUM; i++)); do printf '86%013d 1\n' "$i"; done
  for ((i = DEVICES - NO_SEQNUM + 1; i <= DEVICES; i++)); do printf '86%013d 0\n' "$i"; done
}
grow_history() {
  local ident numbered t0
  t0=$(date +%s)
  while read -r ident numbered; do
    build-bench/floor_replay ddl "LOG_$ident" | "${MYSQL[@]}" bench
    "${MYSQL[@]}" bench -e "INSERT INTO \`LOG_$ident\` (Reporte_IdDisp, Reporte_FechaGPS,
      Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud,
      Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo,
      Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Val1, Reporte_RUS, Reporte_Ignicion,
      Reporte_Mileage)
      SELECT '$ident', NOW() - INTERVAL 400 DAY + INTERVAL seq * 30 SECOND, NOW() - INTERVAL 400 DAY,
        seq MOD 90, seq MOD 360, FORMAT(-34.6 + (seq MOD 1000) / 100000, 6), '-58.380000', '1',
        'Posicion', '1', 0.01,
        CONCAT('{\"din\":1,\"dout\":0,\"peer\":\"181.44.12.7:52311\",\"ident\":\"$ident\",',
               '\"gsm.lac\":2101,\"gsm.mcc\":722,\"gsm.mnc\":34,\"timestamp\":', 1700000000 + seq * 30,
               ',\"channel.id\":1199,\"gsm.cellid\":30512,\"protocol.id\":14,\"report.code\":\"POS\",',
               '\"position.hdop\":0.7,\"record.seqnum\":', IF($numbered, seq + 1000000000, 0),
               ',\"report.reason\":240,\"timestamp.key\":0,\"vehicle.state\":\"moving\",',
               '\"position.speed\":', seq MOD 90, ',\"movement.status\":true,\"vehicle.mileage\":152340.7,',
               '\"device.self.name\":\"FMB920\",\"protocol.version\":\"8E\",\"server.timestamp\":',
               1700000001 + seq * 30, ',\"position.altitude\":25,\"position.latitude\":-34.6,',
               '\"position.direction\":217,\"position.longitude\":-58.38,\"position.timestamp\":',
               1700000000 + seq * 30, ',\"backup.battery.level\":98,\"engine.ignition.status\":true,',
               '\"message.buffered.status\":false,\"external.powersource.voltage\":13.862,',
               '\"onewire_sensor_temperature_1\":\"4.5\"}'),
        '181.44.12.7:52311', '', IF($numbered, seq + 1000000000, 0), '4.5', seq MOD 360, 'SI', seq / 10
      FROM seq_1_to_$HISTORY"
  done < <(history_idents)
  echo "grew $HISTORY_DEVICES log tables to $HISTORY rows each in $(( $(date +%s) - t0 )) s" >&2
}
# Back to the grown state without growing again: the rows a drain added, the
# other log tables and every other table's rows go.
reset_grown() {
  local t keep
  keep=$(history_idents | awk '{printf "LOG_%s ", $1}')
  for t in $("${MYSQL[@]}" -N bench -e "SELECT TABLE_NAME FROM information_schema.TABLES \
      WHERE TABLE_SCHEMA = 'bench' AND TABLE_NAME LIKE 'LOG\\_%'"); do
    if [[ " $keep " == *" $t "* ]]; then
      "${MYSQL[@]}" bench -e "DELETE FROM \`$t\` WHERE IdReporte > $HISTORY"
    else
      "${MYSQL[@]}" bench -e "DROP TABLE \`$t\`"
    fi
  done
  "${MYSQL[@]}" bench -e "TRUNCATE flespi_1; TRUNCATE ultima_posicion; TRUNCATE alertas;
    TRUNCATE alertas_controles; TRUNCATE fcm_send; TRUNCATE dato_kilometraje;
    TRUNCATE gps_reportes.reportes_integracion; INSERT INTO flespi_1 SELECT * FROM benchsrc.flespi_1"
  use_db bench
}

if [ "${CLUSTER:-0}" = 1 ]; then
  # shellcheck source=bench/e2e_cluster.sh
  source bench/e2e_cluster.sh
  exit 0
fi

# The machine may be shared: the variants take turns, round after round, and
# the medians are compared.
VARIANTS=(flotad flotad_batch flotad_plain floor_reuse floor_reuse_3conn floor_prepare floor_batch)
LAYOUT=${LAYOUT:-three}
[ "$HISTORY" -gt 0 ] && LAYOUT=one  # the grown histories live in one database
[ "$LAYOUT" = three ] && VARIANTS+=(flotad_batch_onedb)
# BASELINE=<another build's flotad>: that binary too, as flotad_baseline
# (before and after a change, in one run).
[ -n "${BASELINE:-}" ] && VARIANTS+=(flotad_baseline)
# ONLY="flotad_batch floor_reuse": those variants alone.
[ -n "${ONLY:-}" ] && read -r -a VARIANTS <<<"$ONLY"
# With a history, the service as it runs by default (a transaction per batch).
[ "$HISTORY" -gt 0 ] && VARIANTS=(flotad_batch floor_reuse)
declare -A RESULTS
run_variant() {  # run_variant <variant> <label>
  local r
  echo "round $round/$ROUNDS: $2" >&2
  case $1 in
    flotad) r=$(run_flotad) ;;
    flotad_plain) r=$(run_flotad 0) ;;
    flotad_batch | flotad_batch_onedb) r=$(run_flotad 1 1) ;;
    flotad_baseline) r=$(FLOTAD_BIN=$BASELINE run_flotad 1 1) ;;
    floor_reuse) r=$(run_floor reuse) ;;
    floor_reuse_3conn) r=$(run_floor reuse 3) ;;
    floor_prepare) r=$(run_floor prepare) ;;
    floor_batch) r=$(run_floor batch) ;;
  esac
  RESULTS[$2]+="$r"$'\n'
}
# The layout a variant's run stores into.
layout_of() {
  case $1 in
    floor_* | *_onedb) echo one ;;
    *) echo "$LAYOUT" ;;
  esac
}
for ((round = 1; round <= ROUNDS; round++)); do
  for v in "${VARIANTS[@]}"; do
    fresh_copy "$(layout_of "$v")"
    run_variant "$v" "$v"
  done
done
if [ "$HISTORY" -gt 0 ]; then
  fresh_copy
  grow_history
  for ((round = 1; round <= ROUNDS; round++)); do
    for v in "${VARIANTS[@]}"; do
      reset_grown
      run_variant "$v" "${v}_grown"
    done
  done
  VARIANTS+=(flotad_batch_grown floor_reuse_grown)
fi

# Statements per stored message by kind, from the server's general log of one
# more run of the default service (not timed: the log slows the server).
PROFILE_TABLE=""
if [ "${PROFILE:-1}" = 1 ] && [ "$HISTORY" = 0 ]; then
  echo "profile: one more flotad_batch run with the general log on" >&2
  fresh_copy "$LAYOUT"
  "${MYSQL[@]}" -e "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1"
  run_flotad 1 1 >/dev/null
  "${MYSQL[@]}" -e "SET GLOBAL general_log = 0"
  PROFILE_TABLE=$("${MYSQL[@]}" -N -e "
    SELECT kind, COUNT(*) / $(stored) FROM (SELECT CASE
      WHEN a LIKE 'START TRANSACTION%' OR a LIKE 'BEGIN%' OR a IN ('COMMIT', 'ROLLBACK') THEN 'transaction'
      WHEN a LIKE 'SET %' OR a LIKE 'SELECT @@%' THEN 'session'
      WHEN a LIKE '%flotad\\_turnos%' OR a LIKE '%flotad\\_instancias%' THEN 'turn'
      WHEN a LIKE '%flespi\\_%' THEN 'staging read, mark, delete'
      WHEN a LIKE 'CREATE TABLE%' THEN 'log table create'
      WHEN a LIKE '(SELECT % FROM %LOG\\_%' THEN 'duplicate probe'
      WHEN a LIKE 'INSERT IGNORE INTO %LOG\\_%' THEN 'log insert'
      WHEN a LIKE '%ultima\\_posicion%' THEN 'last position'
      WHEN a LIKE '%modelos\\_reportes%' OR a LIKE '%traduccion\\_subtrama%' OR a LIKE '%dispositivos\\_configuracion%'
        OR a LIKE '%asignacion\\_integracion%' OR a LIKE '%asignacion\\_controles%' OR a LIKE '%token\\_firebase%'
        OR a LIKE '%zona\\_puntos%' OR a LIKE '%zonas%IdZona%' OR a LIKE 'SELECT d.Disp\\_ID FROM%' THEN 'configuration'
      WHEN a LIKE '%alertas (%' OR a LIKE '%reportes\\_integracion%' OR a LIKE '%fcm\\_send%'
        THEN 'alarms, copies, notifications'
      ELSE 'controls (history, distances, alerts)' END AS kind
      FROM (SELECT CONVERT(argument USING utf8mb4) AS a FROM mysql.general_log
            WHERE command_type IN ('Query', 'Execute')) AS g) AS k GROUP BY kind ORDER BY 2 DESC")
  "${MYSQL[@]}" -e "TRUNCATE mysql.general_log"
fi

median() {  # median <variant> <field>
  printf '%s' "${RESULTS[$1]-}" | awk -v f="$2" 'NF {print $f}' | sort -g |
    awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

echo
echo "$N messages staged, $(stored) stored (the rest duplicates), $DEVICES devices, $ROUNDS rounds (medians), commits $COMMITS"
printf '%-18s %9s %10s %10s %14s %14s   %s\n' run msgs/s stmts/msg preps/msg client_us/msg server_us/msg "msgs/s by round"
for v in "${VARIANTS[@]}"; do
  printf '%-18s %9s %10s %10s %14s %14s   %s\n' "$v" "$(median "$v" 1)" "$(median "$v" 2)" \
    "$(median "$v" 3)" "$(median "$v" 4)" "$(median "$v" 5)" \
    "$(printf '%s' "${RESULTS[$v]}" | awk 'NF {printf "%s ", $1}')"
done
if [ -n "$PROFILE_TABLE" ]; then
  echo "flotad_batch ($LAYOUT-database layout): statements per stored message by kind (general log)"
  printf '%s\n' "$PROFILE_TABLE" | awk -F'\t' '{printf "  %-40s %6.3f\n", $1, $2; t += $2} END {printf "  %-40s %6.3f\n", "all", t}'
fi
[ -n "${RESULTS[flotad_batch]-}" ] && echo "flotad_batch: mean batch from its read to its commit (median of the rounds): $(median flotad_batch 7) ms"
echo "flotad peak RSS (largest of the runs): $(printf '%s' "${RESULTS[flotad]-}${RESULTS[flotad_batch]-}" | awk 'NF && $6 > m {m = $6} END {printf "%.1f", m / 1024}') MiB"
# Rounds run back to back, so the ratio within each round is less exposed to
# a shared machine's drift than the ratio of medians: print both.
paired() {  # paired <variant a> <variant b>: median of a/b over the rounds
  paste <(printf '%s' "${RESULTS[$1]-}" | awk 'NF {print $1}') \
        <(printf '%s' "${RESULTS[$2]-}" | awk 'NF {print $1}') |
    awk '$2 > 0 {print $1 / $2}' | sort -g |
    awk '{a[NR] = $1} END {printf "%.2f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
if [ "$HISTORY" -gt 0 ]; then
  echo "flotad / floor, per round (median): empty $(paired flotad_batch floor_reuse), grown $(paired flotad_batch_grown floor_reuse_grown)"
  awk -v a="$(median flotad_batch 1)" -v b="$(median floor_reuse 1)" -v g="$(median flotad_batch_grown 1)" \
      -v h="$(median floor_reuse_grown 1)" -v n="$HISTORY" -v d="$HISTORY_DEVICES" 'BEGIN{
    printf "flotad / floor, empty log tables:                    %.2f\n", a/b
    printf "flotad / floor, %d devices with %d-row histories:    %.2f\n", d, n, g/h
    printf "flotad grown / flotad empty:                         %.2f\n", g/a}'
else
  echo "flotad / floor (prepared, reused, one connection), per round (median): $(paired flotad floor_reuse)"
  echo "flotad / flotad with FLOTAD_MEMO=0, per round (median): $(paired flotad flotad_plain)"
  echo "flotad_batch (the default: a transaction per batch) / flotad (FLOTAD_BATCH=0), per round (median): $(paired flotad_batch flotad)"
  echo "flotad_batch / floor, per round (median): $(paired flotad_batch floor_reuse)"
  [ -n "${RESULTS[flotad_baseline]-}" ] &&
    echo "flotad_batch / flotad_baseline ($BASELINE), per round (median): $(paired flotad_batch flotad_baseline)"
  [ -n "${RESULTS[flotad_batch_onedb]-}" ] &&
    echo "flotad_batch on one database / floor, per round (median): $(paired flotad_batch_onedb floor_reuse)"
  echo "flotad_batch / batched floor, per round (median): $(paired flotad_batch floor_batch)"
  echo "batched floor / floor, per round (median): $(paired floor_batch floor_reuse)"
  awk -v a="$(median flotad_batch 5)" -v b="$(median floor_reuse 5)" -v c="$(median floor_batch 5)" 'BEGIN{
    printf "server us per message, flotad_batch / floor:         %.2f\n", (b ? a/b : 0)
    printf "server us per message, flotad_batch / batched floor: %.2f\n", (c ? a/c : 0)}'
  awk -v a="$(median flotad 1)" -v b="$(median floor_reuse 1)" -v c="$(median floor_prepare 1)" \
      -v d="$(median floor_reuse_3conn 1)" -v p="$(median flotad_plain 1)" \
      -v sa="$(median flotad 5)" -v sb="$(median floor_reuse 5)" -v sp="$(median flotad_plain 5)" 'BEGIN{
    printf "flotad / floor (prepared, reused, one connection):  %.2f\n", (b ? a/b : 0)
    printf "flotad / floor (prepared, reused, three connections): %.2f\n", (d ? a/d : 0)
    printf "flotad / prepare-per-call client:                   %.2f\n", (c ? a/c : 0)
    printf "flotad / flotad with FLOTAD_MEMO=0:                 %.2f\n", (p ? a/p : 0)
    printf "server us per message, flotad / floor:              %.2f\n", (sb ? sa/sb : 0)
    printf "server us per message, FLOTAD_MEMO=0 / floor:       %.2f\n", (sb ? sp/sb : 0)}'
fi
