#!/usr/bin/env bash
# Two instances on one host, each draining its own staging table and serving
# its own counters on the address FLOTAD_METRICS_ADDR gives it; flotadctl
# status reads the counters from the same setting, and tells by the detailed
# metrics' flotad_info whether they are the configured service's. A third
# instance whose address is taken logs that once and stores all the same.
# Usage: dos_instancias_test.sh <flotad> <flotadctl> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") FLOTADCTL=$(realpath "$2") SRC=$(realpath "$3")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
OTROS=()
trap 'for p in "${OTROS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; cleanup' EXIT
# On failure the instances' own logs say more than the shared one.
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/uno.log "$WORK"/dos.log "$WORK"/tres.log; do
    [ -f "$f" ] && { echo "--- $f:" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}
stored() { get "$1" /metrics | awk '$1 == "registros_procesados" {print $2}'; }
# wait_for runs its command again each time, so what it tests is read there,
# not expanded once in its arguments.
counts() { [ "$(stored "$1")" = "$2" ]; }
serves_info() { get "$1" /metrics | grep -q '^flotad_info{'; }
marked3() { [ "$(q "SELECT COUNT(*) FROM flespi_3 WHERE proceso_parseado = 1")" = 1 ]; }
start_database
q "CREATE TABLE flespi_2 LIKE flespi_1"
for i in $(seq 1 30); do
  q "INSERT INTO flespi_1 (json_data) VALUES ('{\"ident\":\"uno\",\"record.seqnum\":$i,\"timestamp\":1700000000}')"
done
for i in $(seq 1 12); do
  q "INSERT INTO flespi_2 (json_data) VALUES ('{\"ident\":\"dos\",\"record.seqnum\":$i,\"timestamp\":1700000000}')"
done
free_port P1; free_port P2; free_port D1; free_port D2
(cd "$WORK" && SRC_DB_NAME_TABLE_PORT=1 FLOTAD_METRICS_ADDR=127.0.0.1:$P1 FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$D1 \
  exec "$FLOTAD") >"$WORK/uno.log" 2>&1 &
OTROS+=($!)
(cd "$WORK" && SRC_DB_NAME_TABLE_PORT=2 FLOTAD_METRICS_ADDR=127.0.0.1:$P2 FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$D2 \
  exec "$FLOTAD") >"$WORK/dos.log" 2>&1 &
OTROS+=($!)
drained() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") $(q "SELECT COUNT(*) FROM flespi_2 WHERE proceso_parseado = 0")" = "0 0" ]; }
wait_for 30 drained || fail "the two tables were not drained"
wait_for 10 counts "$P1" 30 || fail "instance 1 counts $(stored "$P1"), not its 30 messages"
wait_for 10 counts "$P2" 12 || fail "instance 2 counts $(stored "$P2"), not its 12 messages"
echo "two instances: 30 and 12 messages, each counted by its own endpoint"

# flotadctl status asks the endpoint FLOTAD_METRICS_ADDR names.
for t in 1:"$P1":30 2:"$P2":12; do
  IFS=: read -r tabla puerto esperado <<<"$t"
  json=$(SRC_DB_NAME_TABLE_PORT=$tabla FLOTAD_METRICS_ADDR=127.0.0.1:$puerto "$FLOTADCTL" status --sample 0s --json)
  grep -q "\"registros_procesados\":$esperado\b" <<<"$json" || fail "status of table $tabla: $json"
done
SRC_DB_NAME_TABLE_PORT=1 FLOTAD_METRICS_ADDR=127.0.0.1:x "$FLOTADCTL" status --sample 0s >/dev/null 2>&1 && \
  fail "status took an address that does not read"
echo "flotadctl status reads the endpoint of FLOTAD_METRICS_ADDR"

# Whose counters: instance 1 names its table in flotad_info.
status_json() {  # status_json <table> <metrics port> [detail port]
  SRC_DB_NAME_TABLE_PORT=$1 FLOTAD_METRICS_ADDR=127.0.0.1:$2 FLOTAD_METRICS_DETAIL_ADDR=${3:+127.0.0.1:$3} \
    "$FLOTADCTL" status --sample 0s --json || true
}
wait_for 10 serves_info "$D1" || fail "instance 1 serves no detailed metrics on $D1"
json=$(status_json 1 "$P1" "$D1")
grep -q '"registros_procesados":30,.*"counters":"verified"' <<<"$json" || fail "own counters: $json"
json=$(status_json 2 "$P1" "$D1")
grep -q '"service":null,"counters":"another service'"'"'s","verdict":"service not answering"' <<<"$json" || \
  fail "another service's counters: $json"
texto=$(SRC_DB_NAME_TABLE_PORT=2 FLOTAD_METRICS_ADDR=127.0.0.1:$P1 FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$D1 \
  "$FLOTADCTL" status --sample 0s || true)
grep -q "another service answers on 127.0.0.1:$D1 (127.0.0.1:$FLOTAD_TEST_DB_PORT/flota, table flespi_1)" <<<"$texto" || fail "$texto"
json=$(status_json 2 "$P2")
grep -q '"registros_procesados":12,.*"counters":"unverified"' <<<"$json" || fail "no detailed metrics: $json"
# A settings file that still names the other instance's basic address: the
# counters come from the listener that names the service, never from the other.
wait_for 10 serves_info "$D2" || fail "instance 2 serves no detailed metrics on $D2"
json=$(status_json 2 "$P1" "$D2")
grep -q '"registros_procesados":12,.*"counters":"verified"' <<<"$json" || fail "counters of the named listener: $json"
echo "flotadctl status tells its service's counters from another's"

# A third instance on a taken address: one log line, and it still stores.
q "CREATE TABLE flespi_3 LIKE flespi_1"
q "INSERT INTO flespi_3 (json_data) VALUES ('{\"ident\":\"tres\",\"record.seqnum\":1,\"timestamp\":1700000000}')"
(cd "$WORK" && SRC_DB_NAME_TABLE_PORT=3 FLOTAD_METRICS_ADDR=127.0.0.1:$P1 exec "$FLOTAD") >"$WORK/tres.log" 2>&1 &
OTROS+=($!)
wait_for 20 marked3 || fail "instance 3 stored nothing"
[ "$(grep -c "No se pudo escuchar en 127.0.0.1:$P1 para las métricas" "$WORK/tres.log")" = 1 ] || \
  { cat "$WORK/tres.log" >&2; fail "the taken address was not logged once"; }
[ "$(stored "$P1")" = 30 ] || fail "the first instance's counters changed hands"
echo "a taken address is logged once; the instance stores without its endpoint"
