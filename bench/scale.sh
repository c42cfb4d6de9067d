#!/usr/bin/env bash
# Scaling: writers per staging table (FLOTAD_WORKERS) and instances, on the
# deployed layout (three databases on one server under one account), real
# traffic's shape, each run from a fresh copy of the same staged rows.
#
#   [KS="1 2 4 8"] [FLEETS="50 5000"] [INSTANCES="8"] [INSTANCE_KS="1 4"] [RATES="50 200 1000"]
#   [LATENCY_KS="1 8"] [DURABLE=0] [SERVER=sized|default] [SKIP="drain instances latency"] bench/scale.sh
#
# SERVER=sized (the default) sizes the throwaway server as the guide's
# "Sizing the database server" says for 5,000 devices and 8 writers: a 1 GB
# redo log, a 2 GB buffer pool, table caches of 12,000; SERVER=default keeps
# the server's defaults (a 96 MB redo log, table_definition_cache 400).
#
# Prints, per run: messages/s, the server's CPU per message, deadlocks
# (Innodb_deadlocks), prepares per message, and the batch time's p50 and p99
# (from flotad_batch_seconds, the bucket bounds). Fleets of 1,000 devices or
# more are also run with every log table existing before the run, as after a
# first start (the first-start ratio). INSTANCES instances on as many staging
# tables (the devices split by ident) with INSTANCE_KS writers each. Then the
# time from a row's staging to its commit (its mark's statement) with the
# feeder writing at each of RATES messages/s for 15 s.
set -euo pipefail
cd "$(dirname "$0")/.."
KS=${KS:-1 2 4 8}
FLEETS=${FLEETS:-50 5000}
INSTANCES=${INSTANCES:-8}
INSTANCE_KS=${INSTANCE_KS:-1 4}
RATES=${RATES:-50 200 1000}
LATENCY_KS=${LATENCY_KS:-1 8}
SKIP=${SKIP:-}

# shellcheck source=bench/comun.sh
source bench/comun.sh
scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder floor_replay >/dev/null

bench_db scale
SERVER_PID=$(cat "$FLOTAD_DB_DIR/mariadb.pid")
"${MYSQL[@]}" -e "SET GLOBAL max_connections = 500"
[ "${DURABLE:-0}" = 1 ] && "${MYSQL[@]}" -e "SET GLOBAL innodb_flush_log_at_trx_commit = 1"
if [ "${SERVER:-sized}" = sized ]; then
  "${MYSQL[@]}" -e "SET GLOBAL innodb_log_file_size = 1073741824; SET GLOBAL innodb_buffer_pool_size = 2147483648;
    SET GLOBAL table_open_cache = 12000; SET GLOBAL table_definition_cache = 12000"
fi
COMMITS=$("${MYSQL[@]}" -N -e "SELECT CONCAT(IF(@@innodb_flush_log_at_trx_commit = 1, 'durable', 'flushed once a second'), \
  ', redo log ', @@innodb_log_file_size DIV 1048576, ' MB, buffer pool ', @@innodb_buffer_pool_size DIV 1048576, ' MB, ',
  'table caches ', @@table_open_cache, '/', @@table_definition_cache)")
TICK=$(getconf CLK_TCK)
counter() { "${MYSQL[@]}" -N -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# stage <devices> <messages>: the rows every run of this fleet drains, in benchsrc.flespi_1.
stage() {
  "${MYSQL[@]}" -e "DROP DATABASE IF EXISTS benchsrc; CREATE DATABASE benchsrc"
  "${MYSQL[@]}" benchsrc < db/schema.sql
  (export SRC_DB_HOST=127.0.0.1 SRC_DB_PORT=$FLOTAD_TEST_DB_PORT SRC_DB_USER=$FLOTAD_TEST_DB_USER \
     SRC_DB_PASS=$FLOTAD_TEST_DB_PASS SRC_DB_NAME=benchsrc
   build-bench/flotad-feeder --devices "$1" --count "$2" --seed 42 --duplicates 0.02 --buffered 0.03 2>/dev/null)
  sed -e "s/seq_1_to_10/seq_1_to_$1/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND $1/g" db/sample_fleet.sql >"$WORK/fleet.sql"
  : >"$WORK/tables.sql"
  local i
  for ((i = 1; i <= $1; i++)); do build-bench/floor_replay ddl "$(printf 'LOG_86%013d' "$i")"; done >"$WORK/tables.sql"
}

# fresh <tables> [existing]: the fleet on three databases, the staged rows split
# by device over flespi_1..flespi_<tables>; `existing`: every log table made.
fresh() {
  local n=$1 t
  "${MYSQL[@]}" -e "TRUNCATE gps_reportes.reportes_integracion" 2>/dev/null || true
  scripts/tres_bases.sh bench "$WORK/fleet.sql" >/dev/null
  for ((t = 1; t <= n; t++)); do
    [ "$t" -gt 1 ] && "${MYSQL[@]}" bench_origen -e "CREATE TABLE flespi_$t LIKE flespi_1"
    "${MYSQL[@]}" bench_origen -e "INSERT INTO flespi_$t SELECT * FROM benchsrc.flespi_1 WHERE \
      CAST(RIGHT(JSON_VALUE(json_data, '\$.ident'), 13) AS UNSIGNED) MOD $n = $((t - 1))"
  done
  [ "${2:-}" = existing ] && "${MYSQL[@]}" bench_destino <"$WORK/tables.sql"
  use_three bench
}

pending() {  # pending <tables>
  local t sql="SELECT 0"
  for ((t = 1; t <= $1; t++)); do sql+=" + (SELECT COUNT(*) FROM flespi_$t WHERE proceso_parseado = 0)"; done
  "${MYSQL[@]}" -N bench_origen -e "$sql"
}
stored() {
  local t sql="SELECT 0"
  for ((t = 1; t <= $1; t++)); do sql+=" + (SELECT COUNT(*) FROM flespi_$t WHERE proceso_parseado = 1)"; done
  "${MYSQL[@]}" -N bench_origen -e "$sql"
}

# The batch time's quantile q from the instances' detailed endpoints (their
# buckets summed), in ms: the bound of the first bucket holding it.
batch_quantiles() {  # batch_quantiles <port...>
  local p
  for p in "$@"; do
    { exec 3<>"/dev/tcp/127.0.0.1/$p"; } 2>/dev/null || continue
    printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
    cat <&3
    exec 3<&-
  done | awk -F'[{}" ]+' '/^flotad_batch_seconds_bucket/ {le[$3] += $(NF)} END {
      n = 0; for (b in le) {bs[++n] = b}
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if ((bs[j] == "+Inf") ? 0 : (bs[i] == "+Inf" || bs[i] + 0 > bs[j] + 0)) {t = bs[i]; bs[i] = bs[j]; bs[j] = t}
      total = le[bs[n]]; out = ""
      split("0.5 0.99", qs, " ")
      for (k = 1; k <= 2; k++) {
        for (i = 1; i <= n; i++) if (le[bs[i]] >= qs[k] * total) break
        out = out sprintf("%s ", bs[i] == "+Inf" ? "inf" : sprintf("%.0f", bs[i] * 1000))
      }
      print out}'
}

# run <tables> <writers> [label]: one instance per staging table, each with
# <writers> writers; prints "msgs/s server_us/msg deadlocks preps/msg p50 p99".
run() {
  local n=$1 k=$2 t start end d0 d1 p0 p1 s0 s1 ports=() port mport
  d0=$(counter Innodb_deadlocks) p0=$(counter Com_stmt_prepare) s0=$(ticks "$SERVER_PID")
  start=$(date +%s.%N)
  PIDS=()
  for ((t = 1; t <= n; t++)); do
    free_port port
    free_port mport
    ports+=("$port")
    (cd "$WORK" && SRC_DB_NAME_TABLE_PORT=$t FLOTAD_WORKERS=$k FLOTAD_METRICS_ADDR=127.0.0.1:$mport \
       FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$port TZ=UTC exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad$t.log" 2>&1 &
    PIDS+=($!)
  done
  until [ "$(pending "$n")" = 0 ]; do sleep 0.1; done
  end=$(date +%s.%N)
  local q
  q=$(batch_quantiles "${ports[@]}")
  for p in "${PIDS[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
  PIDS=()
  d1=$(counter Innodb_deadlocks) p1=$(counter Com_stmt_prepare) s1=$(ticks "$SERVER_PID")
  awk -v m="$(stored "$n")" -v a="$start" -v b="$end" -v d="$((d1 - d0))" -v p="$((p1 - p0))" \
      -v s="$((s1 - s0))" -v t="$TICK" -v q="$q" \
      'BEGIN {printf "%9.0f %14.0f %9d %10.3f %9s %9s\n", m / (b - a), s * 1e6 / t / m, d, p / m, \
              split(q, x, " ") ? x[1] : "-", x[2]}'
}

header() { printf '%-34s %9s %14s %9s %10s %9s %9s\n' run msgs/s server_us/msg deadlocks preps/msg p50_ms p99_ms; }

echo "server: $COMMITS"
if [[ " $SKIP " != *" drain "* ]]; then
  for d in $FLEETS; do
    n=$((d >= 1000 ? 4 * d : ${MESSAGES:-48000}))
    echo "staging $n messages for $d devices..." >&2
    stage "$d" "$n"
    echo
    echo "one instance on one table, $d devices, $n messages staged"
    header
    declare -A RATE=()
    for k in $KS; do
      fresh 1
      r=$(run 1 "$k")
      RATE[$k]=$(awk '{print $1}' <<<"$r")
      printf '%-34s %s\n' "K=$k, first start" "$r"
      if [ "$d" -ge 1000 ]; then
        fresh 1 existing
        r=$(run 1 "$k")
        RATE[e$k]=$(awk '{print $1}' <<<"$r")
        printf '%-34s %s\n' "K=$k, log tables existing" "$r"
      fi
    done
    for k in $KS; do
      awk -v a="${RATE[$k]}" -v b="${RATE[1]}" -v k="$k" 'BEGIN {printf "K=%s / K=1: %.2f\n", k, a / b}'
      [ -n "${RATE[e$k]-}" ] &&
        awk -v a="${RATE[$k]}" -v b="${RATE[e$k]}" -v c="${RATE[e1]}" -v k="$k" 'BEGIN {
          printf "K=%s / K=1, log tables existing: %.2f\n", k, b / c
          printf "K=%s first start / tables existing: %.2f\n", k, a / b}'
    done
    unset RATE
  done
fi

if [[ " $SKIP " != *" instances "* ]]; then
  d=${INSTANCE_DEVICES:-400}
  n=$((INSTANCES * 3000))
  echo "staging $n messages for $d devices..." >&2
  stage "$d" "$n"
  echo
  echo "$INSTANCES instances on $INSTANCES tables, $d devices split among them, $n messages staged"
  header
  for k in $INSTANCE_KS; do
    fresh "$INSTANCES"
    printf '%-34s %s\n' "$INSTANCES instances x K=$k" "$(run "$INSTANCES" "$k")"
  done
fi

if [[ " $SKIP " != *" latency "* ]]; then
  echo
  echo "time from staging to commit, 50 devices, the feeder writing for 15 s (ms)"
  printf '%-34s %9s %9s %9s\n' run p50_ms p99_ms max_ms
  stage 50 10
  for k in $LATENCY_KS; do
    for rate in $RATES; do
      fresh 1
      "${MYSQL[@]}" bench_origen -e "DELETE FROM flespi_1;
        ALTER TABLE flespi_1 ADD COLUMN t_staged DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
          ADD COLUMN t_marked DATETIME(6) NULL;
        CREATE TRIGGER marked BEFORE UPDATE ON flespi_1 FOR EACH ROW SET NEW.t_marked =
          IF(NEW.proceso_parseado = 1 AND OLD.proceso_parseado = 0, SYSDATE(6), OLD.t_marked)"
      free_port mport
      (cd "$WORK" && FLOTAD_WORKERS=$k FLOTAD_METRICS_ADDR=127.0.0.1:$mport TZ=UTC \
         exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad.log" 2>&1 &
      PIDS=($!)
      build-bench/flotad-feeder --devices 50 --rate "$rate" --count $((rate * 15)) --seed 7 2>/dev/null
      until [ "$(pending 1)" = 0 ]; do sleep 0.1; done
      kill "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true; PIDS=()
      "${MYSQL[@]}" -N bench_origen -e "SELECT TIMESTAMPDIFF(MICROSECOND, t_staged, t_marked) / 1000 FROM flespi_1
          WHERE t_marked IS NOT NULL ORDER BY 1" |
        awk -v l="K=$k, $rate msgs/s" '{a[NR] = $1} END {printf "%-34s %9.1f %9.1f %9.1f\n", l, a[int(NR * 0.5) + 1], a[int(NR * 0.99) + 1], a[NR]}'
    done
  done
fi
