#!/usr/bin/env bash
# Moving a server that holds data onto a Galera cluster, as the guide's
# "Moving a server onto a cluster" does it, on the throwaway test bed: a
# single server stores the sample fleet's traffic, stops cleanly, and its data
# directory bootstraps node 1 (nodes 2 and 3 join by state transfer); every
# table's checksum on each node equals the server's, and flotad, pointed at
# the cluster's proxy, stores the next messages once each. About two minutes;
# not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target flotad flotad-feeder >/dev/null
WORK=$(mktemp -d)
chmod 711 "$WORK"  # the nodes run as the mysql user when we are root
export FLOTAD_DB_DIR="$WORK/db" FLOTAD_CLUSTER_DIR="$WORK/cluster"
FLOTAD_PID=""
cleanup() {
  set +e
  [ -n "$FLOTAD_PID" ] && kill "$FLOTAD_PID" 2>/dev/null && wait "$FLOTAD_PID" 2>/dev/null
  scripts/cluster.sh stop >/dev/null 2>&1
  scripts/db.sh stop >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
use() {  # use <client.cnf> <settings file>: the three connections on flota_*
  # shellcheck disable=SC1090
  source "$2"
  local p
  for p in SRC:origen DST:destino ALERTA:alerta; do
    export "${p%%:*}_DB_HOST=127.0.0.1" "${p%%:*}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p%%:*}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p%%:*}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p%%:*}_DB_NAME=flota_${p#*:}"
  done
  MYSQL=(mariadb --defaults-file="$1")
}
drain() {  # runs flotad until nothing is pending
  (cd "$WORK" && TZ=UTC FLOTAD_METRICS_ADDR=127.0.0.1:0 exec "$ROOT/build/flotad") >>"$WORK/flotad.log" 2>&1 &
  FLOTAD_PID=$!
  until [ "$("${MYSQL[@]}" -N flota_origen -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")" = 0 ]; do
    sleep 0.2
  done
  kill "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""
}
checksums() {  # every table of the three databases, by name, as one text
  local db t
  for db in flota_origen flota_destino flota_alerta; do
    for t in $("${MYSQL[@]}" -N -e "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db' ORDER BY 1"); do
      "${MYSQL[@]}" -N -e "CHECKSUM TABLE \`$db\`.\`$t\`"
    done
  done
}

echo "== a single server with data"
use "$FLOTAD_DB_DIR/client.cnf" "$(scripts/db.sh start)"
scripts/tres_bases.sh flota >/dev/null
build/flotad-feeder --devices 10 --count 2000 --seed 9 2>/dev/null
drain
checksums >"$WORK/antes.txt"
rows=$(grep -c . "$WORK/antes.txt")
stored=$("${MYSQL[@]}" -N flota_origen -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1")
echo "$stored messages stored, $rows tables checksummed"

echo "== the server stopped cleanly; its data bootstraps the cluster"
scripts/db.sh halt
FLOTAD_CLUSTER_FROM="$FLOTAD_DB_DIR/data" scripts/cluster.sh start >/dev/null || fail "the cluster did not start"
for n in 1 2 3; do
  use "$FLOTAD_CLUSTER_DIR/node$n.cnf" "$FLOTAD_CLUSTER_DIR/db.env"
  checksums >"$WORK/node$n.txt"
  diff "$WORK/antes.txt" "$WORK/node$n.txt" >/dev/null || fail "node $n differs: $(diff "$WORK/antes.txt" "$WORK/node$n.txt" | head -3)"
done
echo "every table's checksum equal on the three nodes"

echo "== flotad through the cluster's proxy"
use "$FLOTAD_CLUSTER_DIR/client.cnf" "$FLOTAD_CLUSTER_DIR/db.env"
build/flotad-feeder --devices 10 --count 500 --seed 10 2>/dev/null
drain
after=$("${MYSQL[@]}" -N flota_origen -e "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1")
[ "$after" -gt "$stored" ] || fail "nothing stored on the cluster"
doubled=$("${MYSQL[@]}" -N flota_destino -e "SELECT COUNT(*) - COUNT(DISTINCT Reporte_FechaGPS, MD5(Reporte_Completo)) FROM \`LOG_860000000000001\`")
[ "$doubled" = 0 ] || fail "$doubled rows stored twice"
echo "$((after - stored)) more messages stored on the cluster; none twice"
echo "cluster move test passed"
