#!/usr/bin/env bash
# What one undecodable 16 MB staging row costs while it waits: the service and
# the server at a steady feed, before the row, while it is held back, and
# after it is gone.
#
#   bench/fila_retenida.sh [seconds per phase=30] [rate=10]
#
# Prints, for each phase, flotad's and the server's CPU (% of a core) and
# flotad's RSS at the end of the phase, then the ratios to the first phase.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/comun.sh
source bench/comun.sh
free_port METRICS_PORT
SECS=${1:-30}
RATE=${2:-10}

scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$JOBS" --target flotad flotad-feeder >/dev/null

export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-retenida-$(id -u)}"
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
SERVER_PID=$(cat "$FLOTAD_DB_DIR/mariadb.pid")
"${MYSQL[@]}" -e "SET GLOBAL max_allowed_packet = 64 * 1024 * 1024; CREATE DATABASE retenida"
"${MYSQL[@]}" retenida < db/schema.sql
"${MYSQL[@]}" retenida < db/sample_fleet.sql
for p in SRC DST ALERTA; do
  export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
         "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=retenida"
done

(cd "$WORK" && TZ=UTC FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad.log" 2>&1 &
FLOTAD_PID=$!
build-bench/flotad-feeder --devices 10 --rate "$RATE" 2>/dev/null &
FEEDER_PID=$!
sleep 5  # connections made, tables created

TICK=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# phase <name>: prints "name flotad_cpu server_cpu rss_kib" after SECS seconds.
phase() {
  local a0 b0 a1 b1
  a0=$(ticks "$FLOTAD_PID") b0=$(ticks "$SERVER_PID")
  sleep "$SECS"
  a1=$(ticks "$FLOTAD_PID") b1=$(ticks "$SERVER_PID")
  awk -v n="$1" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v k="$TICK" -v s="$SECS" \
      -v r="$(awk '/VmRSS/{print $2}' "/proc/$FLOTAD_PID/status")" \
      'BEGIN{printf "%s %.2f %.2f %d\n", n, a*100/k/s, b*100/k/s, r}'
}

antes=$(phase before)
# Never closed, so it cannot be decoded: held back and retried at a growing
# delay. As large as the column (MEDIUMTEXT) holds.
ID=$("${MYSQL[@]}" -N retenida -e "INSERT INTO flespi_1 (json_data) VALUES \
  (CONCAT('{\"ident\":\"grande\",\"pad\":\"', REPEAT('x', 16 * 1024 * 1024 - 64))); SELECT LAST_INSERT_ID()")
retenida=$(phase held)
"${MYSQL[@]}" retenida -e "DELETE FROM flespi_1 WHERE id = $ID"
despues=$(phase after)

echo "feed of $RATE msg/s, ${SECS} s per phase"
printf '%-8s %12s %12s %10s\n' phase "flotad CPU%" "server CPU%" "RSS KiB"
for l in "$antes" "$retenida" "$despues"; do printf '%-8s %12s %12s %10s\n' $l; done
read -r _ fa sa ra <<<"$antes"
for l in "$retenida" "$despues"; do
  read -r n f s r <<<"$l"
  awk -v n="$n" -v f="$f" -v fa="$fa" -v s="$s" -v sa="$sa" -v r="$r" -v ra="$ra" \
    'BEGIN{printf "%s / before: flotad CPU %.2f, server CPU %.2f, RSS %.2f\n", n, f/(fa?fa:1), s/(sa?sa:1), r/ra}'
done
echo "flotad log lines about the row: $(grep -c "registro $ID" "$WORK/flotad.log")"
