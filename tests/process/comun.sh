# tests/process/comun.sh: what the process tests share. Source it after
# setting FLOTAD and SRC; it makes the work directory ($WORK, removed on exit
# with the test's own MariaDB, flotad and, when set, the feeder).
WORK=$(mktemp -d)
FLOTAD_PID="" FEEDER_PID=""
export FLOTAD_DB_DIR="$WORK/db"
cleanup() {
  set +e
  [ -n "$FLOTAD_PID" ] && kill -9 "$FLOTAD_PID" 2>/dev/null && wait "$FLOTAD_PID" 2>/dev/null
  [ -n "$FEEDER_PID" ] && kill "$FEEDER_PID" 2>/dev/null && wait "$FEEDER_PID" 2>/dev/null
  "$SRC/scripts/db.sh" stop
  [ -n "${KEEP_WORK:-}" ] && cp "$WORK/flotad.log" /tmp/flotad-process.log
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- flotad log:" >&2; tail -40 "$WORK/flotad.log" >&2; exit 1; }
start_flotad() {
  (cd "$WORK" && exec "$FLOTAD") >"$WORK/flotad.log" 2>&1 &
  FLOTAD_PID=$!
}
stop_flotad() { kill -TERM "$FLOTAD_PID"; wait "$FLOTAD_PID" 2>/dev/null || true; FLOTAD_PID=""; }
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
logged() { grep -c -- "$1" "$WORK/flotad.log" || true; }

# Starts the test's MariaDB with database flota (the reference schema, and the
# sample fleet with `fleet`) and points the three connections at it; MYSQL is
# the client command.
start_database() {
  # shellcheck disable=SC1090
  source "$("$SRC/scripts/db.sh" start)"
  MYSQL=(mariadb --defaults-file="$FLOTAD_DB_DIR/client.cnf")
  "${MYSQL[@]}" -e "CREATE DATABASE flota"
  "${MYSQL[@]}" flota < "$SRC/db/schema.sql"
  [ "${1:-}" = fleet ] && "${MYSQL[@]}" flota < "$SRC/db/sample_fleet.sql"
  local p
  for p in SRC DST ALERTA; do
    export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p}_DB_USER=$FLOTAD_TEST_DB_USER" \
           "${p}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p}_DB_NAME=flota"
  done
  export TZ=UTC
}
q() { "${MYSQL[@]}" -N flota -e "$1"; }
