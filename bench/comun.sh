# bench/comun.sh: what the benchmarks share; sourced from the checkout's root.

# Build jobs on a shared host: at most 8, never more than the cores.
JOBS=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# A loopback port nothing listens on, below the ephemeral range and not yet
# handed out in this run, so a benchmark never meets another process's
# endpoint on a fixed port.
TAKEN=" "
free_port() {  # free_port <variable>
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    [[ $TAKEN == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { TAKEN+="$p "; printf -v "$1" %s "$p"; return; }
  done
}

# A throwaway database for the run, from an empty one (FLOTAD_DB_DIR, by
# default /tmp/flotad-<name>-<uid>), a work directory (WORK) and MYSQL, the
# client on it. On exit the processes in PIDS end, the database stops and
# WORK goes.
PIDS=()
bench_db() {  # bench_db <name>
  export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-$1-$(id -u)}"
  WORK=$(mktemp -d)
  trap bench_cleanup EXIT
  scripts/db.sh stop
  # shellcheck disable=SC1090
  source "$(scripts/db.sh start)"
  MYSQL=(mariadb --defaults-file="$FLOTAD_DB_DIR/client.cnf")
}
bench_cleanup() {
  set +e
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  scripts/db.sh stop
  rm -rf "$WORK"
}
# use_three <prefix>: the service's three connections on <prefix>_origen,
# _destino and _alerta of that database, one account.
use_three() {
  local p
  for p in SRC:origen DST:destino ALERTA:alerta; do
    export "${p%%:*}_DB_HOST=127.0.0.1" "${p%%:*}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p%%:*}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p%%:*}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p%%:*}_DB_NAME=$1_${p#*:}"
  done
}
