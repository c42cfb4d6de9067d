#!/usr/bin/env bash
# Soak: the feeder at a steady rate against flotad for a while, sampling the
# service's memory and CPU, then an idle stretch.
#
#   bench/soak.sh [seconds=1800] [rate=200] [devices=50]
#
# Writes samples (seconds, RSS KiB, CPU % of a core over the last interval,
# messages stored) to $SOAK_CSV (default /tmp/flotad-soak.csv) and prints RSS
# after warm-up (the first fifth), at the end and at most, the stored count,
# and the service's CPU while idle.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/comun.sh
source bench/comun.sh
free_port METRICS_PORT
DURATION=${1:-1800}
RATE=${2:-200}
DEVICES=${3:-50}
CSV=${SOAK_CSV:-/tmp/flotad-soak.csv}
INTERVAL=10

scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder >/dev/null

export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-soak-$(id -u)}"
FLOTAD_PID="" FEEDER_PID=""
WORK=$(mktemp -d)
cleanup() {
  set +e
  for pid in $FEEDER_PID $FLOTAD_PID; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  scripts/db.sh stop
  rm -rf "$WORK"
}
trap cleanup EXIT
scripts/db.sh stop
# shellcheck disable=SC1090
source "$(scripts/db.sh start)"
MYSQL=(mariadb --defaults-file="$FLOTAD_DB_DIR/client.cnf")
"${MYSQL[@]}" -e "CREATE DATABASE soak"
"${MYSQL[@]}" soak < db/schema.sql
sed -e "s/seq_1_to_10/seq_1_to_$DEVICES/g" -e "s/BETWEEN 1 AND 10/BETWEEN 1 AND $DEVICES/g" \
  db/sample_fleet.sql | "${MYSQL[@]}" soak
for p in SRC DST ALERTA; do
  export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
         "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=soak"
done

(cd "$WORK" && TZ=UTC FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT exec "$OLDPWD/build-bench/flotad") >/dev/null 2>&1 &
FLOTAD_PID=$!
build-bench/flotad-feeder --devices "$DEVICES" --rate "$RATE" --duplicates 0.02 --buffered 0.03 \
  --malformed 0.001 2>/dev/null &
FEEDER_PID=$!

TICK=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$FLOTAD_PID/stat"; }
rss() { awk '/VmRSS/{print $2}' "/proc/$FLOTAD_PID/status"; }
stored() { curl -s "localhost:$METRICS_PORT/metrics" | awk '/registros_procesados/{print $2}'; }
echo "seconds,rss_kib,cpu_pct,stored" > "$CSV"
last=$(ticks)
for ((t = INTERVAL; t <= DURATION; t += INTERVAL)); do
  sleep "$INTERVAL"
  now=$(ticks)
  echo "$t,$(rss),$(awk -v a="$last" -v b="$now" -v k="$TICK" -v i="$INTERVAL" 'BEGIN{printf "%.1f", (b-a)*100/k/i}'),$(stored)" >> "$CSV"
  last=$now
done
kill "$FEEDER_PID"; wait "$FEEDER_PID" 2>/dev/null || true; FEEDER_PID=""
# Idle means drained: wait (up to 30 minutes) until the stored count stops moving.
prev=-1
for _ in $(seq 1 360); do
  cur=$(stored)
  [ "$cur" = "$prev" ] && break
  prev=$cur
  sleep 5
done
idle0=$(ticks); sleep 30; idle1=$(ticks)

warm=$(awk -F, -v w=$((DURATION / 5)) 'NR > 1 && $1 >= w {print $2; exit}' "$CSV")
end=$(tail -1 "$CSV" | cut -d, -f2)
max=$(awk -F, 'NR > 1 && $2 > m {m = $2} END {print m}' "$CSV")
pending=$("${MYSQL[@]}" -N soak -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")
echo "soak: ${DURATION}s at ${RATE} msgs/s, $DEVICES devices; samples in $CSV"
echo "RSS after warm-up: ${warm} KiB, at the end: ${end} KiB, at most: ${max} KiB"
echo "stored: $(stored) messages; still pending after draining: $pending (malformed rows stay pending)"
awk -F, 'NR > 1 {print $1, $4}' "$CSV" | awk 'NR > 1 {r = ($2 - p) / ($1 - t); if (NR % 30 == 1) printf "stored/s at %ss: %.0f\n", $1, r} {t = $1; p = $2}'
# The figures that count: the storing rate of the first and the last five
# minutes of the feed, and RSS growth after the first five minutes.
awk -F, -v d="$DURATION" 'NR > 1 {t[NR] = $1; s[NR] = $4; r[NR] = $2; n = NR}
  END {
    for (i = 2; i <= n; i++) { if (t[i] <= 300) a = i; if (t[i] <= d - 300) b = i }
    first = s[a] / t[a]; last = (s[n] - s[b]) / (t[n] - t[b])
    printf "stored/s, first 5 min: %.1f, last 5 min: %.1f, ratio %.2f\n", first, last, last / first
    printf "RSS at 5 min: %d KiB, at the end: %d KiB, growth %.1f MB\n", r[a], r[n], (r[n] - r[a]) / 1024
  }' "$CSV"
awk -v a="$idle0" -v b="$idle1" -v k="$TICK" 'BEGIN{printf "idle CPU: %.2f%% of a core\n", (b-a)*100/k/30}'
