# bench/e2e_cluster.sh: the CLUSTER=1 part of bench/e2e.sh, sourced by it
# after the messages are staged in benchsrc on the single server (its
# functions and variables are those of e2e.sh).

export FLOTAD_CLUSTER_DIR="$WORK/cluster"
chmod 711 "$WORK"  # the nodes run as the mysql user when we are root
CLUSTER_ENV=$(scripts/cluster.sh start) || { echo "the cluster did not start" >&2; exit 1; }
trap 'for p in $FLOTAD_PID; do kill "$p" 2>/dev/null; done; FLOTAD_PID=""; scripts/cluster.sh stop; cleanup' EXIT
CL_PORT=$(. "$CLUSTER_ENV"; echo "$FLOTAD_TEST_DB_PORT")
CLUSTER_MYSQL=(mariadb --defaults-file="$FLOTAD_CLUSTER_DIR/client.cnf")
cmake --build build-bench -j"$JOBS" --target flotad >/dev/null
# The staged rows, as a script the cluster loads (ids kept).
mariadb-dump --defaults-file="$FLOTAD_DB_DIR/client.cnf" --no-create-info --skip-triggers benchsrc flespi_1 \
  >"$WORK/staged.sql"
HALF=$((DEVICES / 2))

on_cluster() {  # the settings point at the cluster's proxy, database bench
  for p in SRC DST ALERTA; do
    export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$CL_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p}_DB_PASS=$(. "$CLUSTER_ENV"; echo "$FLOTAD_TEST_DB_PASS")" "${p}_DB_NAME=bench"
  done
}
# A fresh copy on the cluster: the fleet, and the staged rows in flespi_1, or
# with `split` the devices 1..DEVICES/2 in flespi_1 and the rest in flespi_2.
cluster_copy() {
  "${CLUSTER_MYSQL[@]}" -e "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; \
    CREATE DATABASE IF NOT EXISTS gps_reportes" 2>/dev/null
  "${CLUSTER_MYSQL[@]}" bench < db/schema.sql
  "${CLUSTER_MYSQL[@]}" -e "TRUNCATE gps_reportes.reportes_integracion"
  "${CLUSTER_MYSQL[@]}" bench <<<"$FLEET"
  "${CLUSTER_MYSQL[@]}" bench < "$WORK/staged.sql"
  if [ "${1:-}" = split ]; then
    "${CLUSTER_MYSQL[@]}" bench -e "CREATE TABLE flespi_2 LIKE flespi_1; \
      INSERT INTO flespi_2 SELECT * FROM flespi_1 WHERE JSON_VALUE(json_data, '\$.ident') > '86$(printf '%013d' "$HALF")'; \
      DELETE FROM flespi_1 WHERE JSON_VALUE(json_data, '\$.ident') > '86$(printf '%013d' "$HALF")'"
  fi
  on_cluster
}
# flotad instances, one per staging table, each on its own endpoint; prints msgs/s.
run_instances() {  # run_instances <tables...>
  local start end pids=() i=0 t port
  start=$(date +%s.%N)
  for t in "$@"; do
    free_port port
    (cd "$WORK" && SRC_DB_NAME_TABLE_PORT=$t FLOTAD_METRICS_ADDR=127.0.0.1:$port TZ=UTC \
      exec "$OLDPWD/build-bench/flotad") >"$WORK/flotad$t.log" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  FLOTAD_PID="${pids[*]}"
  # Drained: nothing pending in the instances' tables (read on the cluster;
  # an endpoint answering on the same port could be another process's).
  local pendiente
  while :; do
    pendiente=0
    for t in "$@"; do
      pendiente=$((pendiente + $("${CLUSTER_MYSQL[@]}" -N bench -e "SELECT COUNT(*) FROM flespi_$t WHERE proceso_parseado = 0")))
    done
    [ "$pendiente" = 0 ] && break
    sleep 0.2
  done
  end=$(date +%s.%N)
  for p in "${pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
  FLOTAD_PID=""
  awk -v n="$EXPECTED" -v a="$start" -v b="$end" 'BEGIN{printf "%.1f\n", n / (b - a)}'
}

declare -A CL
for ((round = 1; round <= ROUNDS; round++)); do
  # Like for like: the single server stores as the cluster's instances do,
  # one transaction per batch, on one database.
  echo "round $round/$ROUNDS: single server" >&2
  fresh_copy
  CL[single]+="$(run_flotad 1 1 | awk '{print $1}') "
  echo "round $round/$ROUNDS: cluster, one instance" >&2
  cluster_copy
  CL[cluster_1]+="$(run_instances 1) "
  echo "round $round/$ROUNDS: cluster, two instances on two tables" >&2
  cluster_copy split
  CL[cluster_2]+="$(run_instances 1 2) "
  echo "round $round/$ROUNDS: cluster, floor through the proxy" >&2
  cluster_copy
  CL[cluster_floor]+="$(TZ=UTC build-bench/floor_replay reuse | sed -E 's/.*messages=([0-9]+) seconds=([0-9.]+).*/\1 \2/' |
    awk '{printf "%.1f", $1 / $2}') "
done

med() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# The ratio within each round, then its median over the rounds.
ratio() { paste <(tr ' ' '\n' <<<"$1" | awk 'NF') <(tr ' ' '\n' <<<"$2" | awk 'NF') | awk '{print $1 / $2}' |
  sort -g | awk '{a[NR] = $1} END {printf "%.2f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo
echo "$N messages staged, $EXPECTED to store, $DEVICES devices, $ROUNDS rounds (medians), single server commits $COMMITS"
printf '%-34s %9s   %s\n' run msgs/s "msgs/s by round"
printf '%-34s %9s   %s\n' "single server, one instance" "$(med "${CL[single]}")" "${CL[single]}"
printf '%-34s %9s   %s\n' "cluster, one instance" "$(med "${CL[cluster_1]}")" "${CL[cluster_1]}"
printf '%-34s %9s   %s\n' "cluster, two instances" "$(med "${CL[cluster_2]}")" "${CL[cluster_2]}"
printf '%-34s %9s   %s\n' "cluster, floor (one connection)" "$(med "${CL[cluster_floor]}")" "${CL[cluster_floor]}"
echo "cluster one instance / single server, per round (median): $(ratio "${CL[cluster_1]}" "${CL[single]}")"
echo "cluster two instances / single server, per round (median): $(ratio "${CL[cluster_2]}" "${CL[single]}")"
echo "cluster one instance / cluster floor, per round (median): $(ratio "${CL[cluster_1]}" "${CL[cluster_floor]}")"
