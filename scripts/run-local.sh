#!/usr/bin/env bash
# Runs flotad against a throwaway local MariaDB loaded with the reference schema
# and a sample fleet, with the feeder writing messages for ten devices at a few
# messages per second. flotad runs in the foreground with its log on the
# terminal; Ctrl-C stops flotad, the feeder and the database (by their pids).
#   FEED_RATE   messages per second from the feeder (default 5)
#   FLOTAD_METRICS_ADDR, FLOTAD_METRICS_DETAIL_ADDR   the endpoints' addresses
#               (default: 8080 and 127.0.0.1:9464, or the next free ports)
#   FLOTAD_DB_DIR   the database's directory (default: one per user and checkout)
#   FEED=stream the feeder sends as flespi's HTTP stream does, to flotad's own
#               receiver (FLOTAD_RECEIVER_ADDR), instead of writing the table
#   FLOTAD_LOG_LEVEL   flotad's log level (default info, as the package runs it;
#               debug shows every line)
# The settings file for flotadctl and the pictures it draws go to build/local,
# which outlives the run (the database's directory goes with Ctrl-C).
# The alert settings (FLOTAD_ALERT_COOLDOWN, FLOTAD_ZONE_DWELL, ...) pass
# through to flotad and to the settings file written for flotadctl.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target flotad flotad-feeder flotadctl

# A directory of this checkout's own: a run from another checkout, or by
# another user, keeps its database.
export FLOTAD_DB_DIR="${FLOTAD_DB_DIR:-/tmp/flotad-local-$(id -u)-$(printf '%s' "$ROOT" | cksum | cut -d' ' -f1)}"
# The first port from $1 on that nothing on this host answers on.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
FEEDER_PID="" FLOTAD_PID=""
cleanup() {
  [ -n "${CLEANED:-}" ] && return
  CLEANED=1
  set +e
  # Polled, not waited for: a `wait` for a child already reaped, inside a
  # trap that interrupted another `wait`, can block until some other child
  # ends (Ctrl-C then left the feeder and the database running).
  local pid
  # On Ctrl-C the terminal already sent flotad its SIGINT: give it time to
  # finish its message and stop by itself (a second signal would make it
  # leave at once).
  if [ "${1:-}" = INT ] && [ -n "$FLOTAD_PID" ]; then
    for _ in $(seq 1 50); do kill -0 "$FLOTAD_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in $FLOTAD_PID $FEEDER_PID; do kill "$pid" 2>/dev/null; done
  for pid in $FLOTAD_PID $FEEDER_PID; do
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  "$ROOT/scripts/db.sh" stop
  echo "stopped flotad, the feeder and the local database" >&2
}
trap 'cleanup INT; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

scripts/db.sh stop  # always start from an empty database
# shellcheck disable=SC1090
source "$(scripts/db.sh start)"
MYSQL=(mariadb --defaults-file="$FLOTAD_DB_DIR/client.cnf")
# The layout fleets run: three databases on one server under one account
# (source flota_origen, destination flota_destino, alert flota_alerta).
scripts/tres_bases.sh flota >/dev/null
for p in SRC:origen DST:destino ALERTA:alerta; do
  export "${p%%:*}_DB_HOST=127.0.0.1" "${p%%:*}_DB_PORT=$FLOTAD_TEST_DB_PORT" "${p%%:*}_DB_USER=$FLOTAD_TEST_DB_USER" \
         "${p%%:*}_DB_PASS=$FLOTAD_TEST_DB_PASS" "${p%%:*}_DB_NAME=flota_${p#*:}"
done
export TZ=UTC
# The endpoints on free ports unless set, and every setting the service reads
# as a file for flotadctl in another terminal (the directory is the owner's
# only).
export FLOTAD_METRICS_ADDR="${FLOTAD_METRICS_ADDR:-127.0.0.1:$(free_port 8080)}"
export FLOTAD_METRICS_DETAIL_ADDR="${FLOTAD_METRICS_DETAIL_ADDR:-127.0.0.1:$(free_port 9464)}"
export FLOTAD_LOG_LEVEL="${FLOTAD_LOG_LEVEL:-info}"
if [ "${FEED:-}" = stream ]; then
  export FLOTAD_RECEIVER_ADDR="${FLOTAD_RECEIVER_ADDR:-127.0.0.1:$(free_port 8090)}"
  FLOTAD_RECEIVER_TOKEN="${FLOTAD_RECEIVER_TOKEN:-$(head -c 32 /dev/urandom | base64 | tr -d '/+=')}"
  export FLOTAD_RECEIVER_TOKEN
fi
LOCAL="$ROOT/build/local"
mkdir -p "$LOCAL"
chmod 0700 "$LOCAL"
env | grep -E '^((SRC|DST|ALERTA)_DB_|FLOTAD_|TZ=)' | grep -vE '^FLOTAD_(DB_DIR|TEST_|LOG_LEVEL)' | sort > "$LOCAL/flotad.env"
chmod 0600 "$LOCAL/flotad.env"

PLANTADAS=' and 0.5 % rows that do not decode on purpose (each
logged as "Error parseando JSON en registro N" and held back, see flotadctl stuck)'
if [ "${FEED:-}" = stream ]; then
  PLANTADAS=""
  # The stream's road: POSTs to flotad's receiver, each batch again until acknowledged.
  build/flotad-feeder --http "$FLOTAD_RECEIVER_ADDR" --devices 10 --rate "${FEED_RATE:-5}" --duplicates 0.02 \
    --buffered 0.03 2>"$FLOTAD_DB_DIR/feeder.log" &
else
  build/flotad-feeder --devices 10 --rate "${FEED_RATE:-5}" --duplicates 0.02 --buffered 0.03 \
    --malformed 0.005 2>"$FLOTAD_DB_DIR/feeder.log" &
fi
FEEDER_PID=$!

LOOK=("${MYSQL[@]}")
# The stored report times run hours behind the clock (see the guide's Time zone).
# The feeder's clock starts an hour back and runs fast (each device reports
# every 30 s of its own time): the first hour of reports fills within
# minutes, and is what one picture shows readably.
DESDE=$(date -u -d '-4 hours' '+%Y-%m-%d %H:%M:%S') HASTA=$(date -u -d '-3 hours' '+%Y-%m-%d %H:%M:%S')
cat >&2 <<EOT
------------------------------------------------------------------------------
flotad is starting against a local MariaDB on 127.0.0.1:$FLOTAD_TEST_DB_PORT
(databases flota_origen, flota_destino and flota_alerta, one account; each
batch is stored in one transaction); the feeder writes ${FEED_RATE:-5} messages/s for 10 devices,
with 2 % sent twice, 3 % late$PLANTADAS.
flotad logs at level $FLOTAD_LOG_LEVEL; FLOTAD_LOG_LEVEL=debug scripts/run-local.sh shows every line.
${FLOTAD_RECEIVER_ADDR:+The feeder POSTs to flotad's receiver on $FLOTAD_RECEIVER_ADDR/flespi, as flespi's HTTP stream does.
}
Look at the results from another terminal:

  curl localhost:${FLOTAD_METRICS_ADDR##*:}/metrics
  curl -s localhost:${FLOTAD_METRICS_DETAIL_ADDR##*:}/metrics | grep -v '^#'
  build/flotadctl --env $LOCAL/flotad.env status      (also devices, stuck, check, migrate)
  build/flotadctl --env $LOCAL/flotad.env explain 860000000000001 --last 3
  build/flotadctl --env $LOCAL/flotad.env track 860000000000001 --from '$DESDE' --to '$HASTA' --svg $LOCAL/track.svg
  ${LOOK[*]} flota_origen -e 'SELECT COUNT(*), SUM(proceso_parseado) FROM flespi_1'
  ${LOOK[*]} flota_destino -e 'SELECT Reporte_IdDisp, Reporte_FechaGPS, Reporte_Velocidad, Reporte_Evento, Reporte_EventoDescripcion FROM ultima_posicion'
  ${LOOK[*]} flota_destino -e 'SELECT * FROM \`LOG_860000000000001\` ORDER BY IdReporte DESC LIMIT 5\\G'
  ${LOOK[*]} flota_alerta -e 'SELECT Alerta_DispID, Alerta_FechaGPS, Alerta_EventoDescripcion FROM alertas'
  ${LOOK[*]} flota_alerta -e 'SELECT AlerControl_Tipo, AlerControl_DispID, AlerControl_FechaGPS, AlerControl_TextoInforme, AlerControl_FechaLeido FROM alertas_controles ORDER BY IdAlerControl DESC LIMIT 20'
  ${LOOK[*]} flota_alerta -e 'SELECT AlerControl_Tipo, AlerControl_TextoInforme, COUNT(*) FROM alertas_controles GROUP BY 1, 2'
  ${LOOK[*]} flota_alerta -e 'SELECT titulo, cuerpo, datos, uuid, usuario FROM fcm_send ORDER BY IdFcm DESC LIMIT 10'
  ${LOOK[*]} flota_alerta -e 'SELECT * FROM dato_kilometraje'
  ${LOOK[*]} -e 'SELECT Reporte_IdDisp, Reporte_NroMensaje, Reporte_IdEmpresa FROM gps_reportes.reportes_integracion'

Ctrl-C stops everything this script started.
------------------------------------------------------------------------------
EOT

(cd "$FLOTAD_DB_DIR" && exec "$ROOT/build/flotad") &
FLOTAD_PID=$!
wait "$FLOTAD_PID"
