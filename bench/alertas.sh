#!/usr/bin/env bash
# Alert floods: the control alerts and notifications the sample fleet's
# controls write per hour of report time, by alert type, with the settings
# off, with FLOTAD_ALERT_COOLDOWN=10m and with FLOTAD_ZONE_DWELL=2m, and the
# storing rate in each case, in one run.
#
#   [ROUNDS=3] bench/alertas.sh [messages=6000] [devices=10]
#
# Stages the same messages (flotad-feeder, fixed seed: a report every 10 to 30
# s per device) once, and drains a fresh copy of the same database for each
# setting, the settings taking turns round after round. Rates are medians over
# the rounds; the alert counts are the same in every round.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/comun.sh
source bench/comun.sh
free_port METRICS_PORT
N=${1:-6000}
DEVICES=${2:-10}
ROUNDS=${ROUNDS:-3}

scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder >/dev/null

export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-alertas-$(id -u)}"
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
use_db() {
  for p in SRC DST ALERTA; do
    export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=$1"
  done
}
"${MYSQL[@]}" -e "CREATE DATABASE benchsrc"
"${MYSQL[@]}" benchsrc < db/schema.sql
use_db benchsrc
build-bench/flotad-feeder --devices "$DEVICES" --count "$N" --seed 7 2>/dev/null
# Hours of report time the staged messages span.
HOURS=$("${MYSQL[@]}" -N benchsrc -e "SELECT (MAX(JSON_VALUE(json_data, '\$.timestamp')) - \
  MIN(JSON_VALUE(json_data, '\$.timestamp'))) / 3600 FROM flespi_1")
FLEET=$(sed -e "s/seq_1_to_10/seq_1_to_$DEVICES/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND $DEVICES/g" db/sample_fleet.sql)
fresh_copy() {
  "${MYSQL[@]}" -e "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; TRUNCATE gps_reportes.reportes_integracion"
  "${MYSQL[@]}" bench < db/schema.sql
  "${MYSQL[@]}" bench <<<"$FLEET"
  "${MYSQL[@]}" bench -e "INSERT INTO flespi_1 SELECT * FROM benchsrc.flespi_1"
  use_db bench
}
q() { "${MYSQL[@]}" -N bench -e "$1"; }

declare -A RATES ALERTS
run() {  # run <name> <settings...>
  local name=$1 start end; shift
  fresh_copy
  start=$(date +%s.%N)
  (cd "$WORK" && exec env "$@" TZ=UTC FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT "$OLDPWD/build-bench/flotad") \
    >"$WORK/flotad.log" 2>&1 &
  FLOTAD_PID=$!
  until [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")" = 0 ]; do
    kill -0 "$FLOTAD_PID" 2>/dev/null || { cat "$WORK/flotad.log" >&2; exit 1; }
    sleep 0.2
  done
  end=$(date +%s.%N)
  kill "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
  RATES[$name]+="$(awk -v n="$(q "SELECT COUNT(*) FROM flespi_1")" -v a="$start" -v b="$end" \
    'BEGIN{printf "%.1f", n / (b - a)}') "
  ALERTS[$name]=$(q "SELECT CONCAT(AlerControl_Tipo, ':', COUNT(*)) FROM alertas_controles GROUP BY AlerControl_Tipo ORDER BY AlerControl_Tipo" | tr '\n' ' ')
  ALERTS[$name]+="push:$(q "SELECT COUNT(*) FROM fcm_send")"
}
for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round/$ROUNDS" >&2
  run off FLOTAD_ALERT_COOLDOWN=0
  run cooldown FLOTAD_ALERT_COOLDOWN=10m
  run dwell FLOTAD_ZONE_DWELL=2m
done

median() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g |
  awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
count() { tr ' ' '\n' <<<"${ALERTS[$1]}" | awk -F: -v k="$2" '$1 == k {print $2}'; }
echo
printf '%s messages, %s devices, %.2f hours of report time; per hour of the fleet:\n' "$N" "$DEVICES" "$HOURS"
printf '%-22s %10s %18s %16s\n' "alert type" off "cooldown 10 min" "dwell 2 min"
for t in $(tr ' ' '\n' <<<"${ALERTS[off]}" | awk -F: '$1 != "push" && NF {print $1}'); do
  printf '%-22s %10.0f %18.0f %16.0f\n' "$t" \
    "$(awk -v c="$(count off "$t")" -v h="$HOURS" 'BEGIN{print c / h}')" \
    "$(awk -v c="$(count cooldown "$t")" -v h="$HOURS" 'BEGIN{print c / h}')" \
    "$(awk -v c="$(count dwell "$t")" -v h="$HOURS" 'BEGIN{print c / h}')"
done
printf '%-22s %10.0f %18.0f %16.0f\n' "notifications" \
  "$(awk -v c="$(count off push)" -v h="$HOURS" 'BEGIN{print c / h}')" \
  "$(awk -v c="$(count cooldown push)" -v h="$HOURS" 'BEGIN{print c / h}')" \
  "$(awk -v c="$(count dwell push)" -v h="$HOURS" 'BEGIN{print c / h}')"
printf '%-22s %10s %18s %16s\n' "stored msgs/s" "$(median "${RATES[off]}")" "$(median "${RATES[cooldown]}")" \
  "$(median "${RATES[dwell]}")"
ratio() { paste <(tr ' ' '\n' <<<"${RATES[$1]}" | awk 'NF') <(tr ' ' '\n' <<<"${RATES[off]}" | awk 'NF') |
  awk '{print $1 / $2}' | sort -g | awk '{a[NR] = $1} END {printf "%.3f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "storing rate with the cooldown / off, per round (median): $(ratio cooldown)"
echo "storing rate with the dwell / off, per round (median): $(ratio dwell)"
