# tests/process/comun.sh: what the process tests share. Source it after
# setting FLOTAD and SRC; it makes the work directory ($WORK, removed on exit
# with the test's own MariaDB, flotad and, when set, the feeder and the
# processes in OTROS_PIDS).
WORK=$(mktemp -d)
FLOTAD_PID="" FEEDER_PID="" OTROS_PIDS=""
export FLOTAD_DB_DIR="$WORK/db"
# Each process test's server takes a free port of its own, whatever port the
# caller fixed for its own server.
unset FLOTAD_DB_PORT
cleanup() {
  set +e
  [ -n "$FLOTAD_PID" ] && kill -9 "$FLOTAD_PID" 2>/dev/null && wait "$FLOTAD_PID" 2>/dev/null
  [ -n "$FEEDER_PID" ] && kill "$FEEDER_PID" 2>/dev/null && wait "$FEEDER_PID" 2>/dev/null
  for p in $OTROS_PIDS; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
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
# GET http://127.0.0.1:<port><path>: the body, or with a third argument the
# status line.
get() {
  local answer
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
  answer=$(cat <&3)
  exec 3<&-
  if [ $# -gt 2 ]; then printf '%s\n' "${answer%%$'\r'*}"; else printf '%s\n' "${answer#*$'\r\n\r\n'}"; fi
}
# A TCP port nothing listens on at the loopback, below the ephemeral range
# (an outgoing connection's local port would take it) and not yet handed out.
TAKEN=" "
free_port() {  # free_port <variable>
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    [[ $TAKEN == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { TAKEN+="$p "; printf -v "$1" %s "$p"; return; }
  done
}
log_tables() { q "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'flota' AND TABLE_NAME LIKE 'LOG\\_%' ORDER BY 1"; }
# Every output row the pipeline wrote, sorted, without ids and server clocks.
# SIN_CERCANIA=1 leaves out the proximity check's alerts and notifications:
# with several writers a leader's rows are seen once its writer committed.
dump() {
  local t alerta=1 fcm=1
  [ "${SIN_CERCANIA:-0}" = 1 ] && alerta="AlerControl_Tipo <> 13" fcm="cuerpo <> 'Cerca del movil lider'"
  for t in $(log_tables); do
    q "SELECT '$t', Reporte_FechaGPS, Reporte_Evento, Reporte_EventoDescripcion, MD5(Reporte_Completo) FROM \`$t\`"
  done
  q "SELECT 'up', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud, Reporte_Evento FROM ultima_posicion"
  q "SELECT 'alarma', Alerta_DispID, Alerta_FechaGPS, MD5(Alerta_ReporteCompleto) FROM alertas"
  q "SELECT 'copia', Reporte_IdDisp, Reporte_FechaGPS, MD5(Reporte_Completo) FROM gps_reportes.reportes_integracion"
  q "SELECT 'alerta', AlerControl_Tipo, AlerControl_IdControl, AlerControl_DispID, AlerControl_FechaGPS FROM alertas_controles WHERE $alerta"
  q "SELECT 'fcm', titulo, cuerpo, datos, uuid FROM fcm_send WHERE $fcm"
  q "SELECT 'km', DatoKmIdControl, DatoKmIdMovil, DatoKmDistancia FROM dato_kilometraje"
}
# Empty outputs, and the staging table as the rows of table `staged` (id,
# json_data), all pending.
restage() {
  local t
  for t in $(log_tables); do q "DROP TABLE \`$t\`"; done
  q "DELETE FROM flespi_1; INSERT INTO flespi_1 (id, json_data) SELECT id, json_data FROM staged;
     DELETE FROM ultima_posicion; DELETE FROM alertas; DELETE FROM gps_reportes.reportes_integracion;
     DELETE FROM alertas_controles; DELETE FROM fcm_send; DELETE FROM dato_kilometraje"
}
