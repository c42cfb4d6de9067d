#!/usr/bin/env bash
# scripts/run-local.sh as a newcomer meets it on a shared host: with 8080 and
# 9464 already taken by other programs, it serves on the next free ports and
# its banner prints them; what the banner tells to run answers (the
# counters, the detailed metrics, flotadctl with the settings file it
# wrote); and a stop ends flotad, the feeder and the database it started.
# Usage: run_local_test.sh <flotad> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") SRC=$(realpath "$2")
WORK=$(mktemp -d)
PIDS=()
trap 'set +e; for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; "$SRC/scripts/db.sh" stop >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- run-local's output:" >&2; tail -30 "$WORK/out" >&2; exit 1; }
get() {  # the body of GET /metrics on 127.0.0.1:<port>
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  local answer
  answer=$(cat <&3)
  exec 3<&-
  printf '%s\n' "${answer#*$'\r\n\r\n'}"
}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Other programs on 8080 and 9464 (a flotad that waits for a database that
# is not there listens meanwhile); already taken by something else is as good.
for p in SRC DST ALERTA; do
  export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=1" "${p}_DB_USER=x" "${p}_DB_PASS=x" "${p}_DB_NAME=x"
done
(cd "$WORK" && FLOTAD_METRICS_ADDR=127.0.0.1:8080 FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:9464 exec "$FLOTAD") \
  >"$WORK/otro.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do answers 8080 && answers 9464 && break; sleep 0.1; done
answers 8080 && answers 9464 || fail "8080 and 9464 could not be taken for the test"
unset SRC_DB_HOST SRC_DB_PORT SRC_DB_USER SRC_DB_PASS SRC_DB_NAME DST_DB_HOST DST_DB_PORT DST_DB_USER DST_DB_PASS \
  DST_DB_NAME ALERTA_DB_HOST ALERTA_DB_PORT ALERTA_DB_USER ALERTA_DB_PASS ALERTA_DB_NAME

export FLOTAD_DB_DIR="$WORK/db"
FEED_RATE=20 setsid "$SRC/scripts/run-local.sh" >"$WORK/out" 2>&1 &
RUN=$!
PIDS+=($RUN)
banner() { grep -q "Ctrl-C stops everything" "$WORK/out"; }
for _ in $(seq 1 600); do banner && break; kill -0 "$RUN" 2>/dev/null || break; sleep 0.2; done
banner || fail "no banner"
basico=$(sed -n 's|^  curl localhost:\([0-9]*\)/metrics$|\1|p' "$WORK/out")
detalle=$(sed -n 's|^  curl -s localhost:\([0-9]*\)/metrics .*|\1|p' "$WORK/out")
ajustes=$(sed -n 's|^  build/flotadctl --env \([^ ]*\) status .*|\1|p' "$WORK/out")
[ -n "$basico" ] && [ "$basico" != 8080 ] || fail "the banner's counters port: '$basico'"
[ -n "$detalle" ] && [ "$detalle" != 9464 ] || fail "the banner's detailed port: '$detalle'"
[ -f "$ajustes" ] || fail "no settings file '$ajustes'"
grep -q "^FLOTAD_METRICS_ADDR=127.0.0.1:$basico$" "$ajustes" || fail "settings: $(cat "$ajustes")"
grep -q "^FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$detalle$" "$ajustes" || fail "settings: $(cat "$ajustes")"
stored() { get "$basico" | awk '$1 == "registros_procesados" && $2 > 0 {ok = 1} END {exit !ok}'; }
for _ in $(seq 1 300); do stored && break; sleep 0.2; done
stored || fail "the banner's counters never showed a stored message on $basico"
get "$detalle" | grep -q '^flotad_messages_stored_total [1-9]' || fail "no detailed metrics on $detalle"
# Three databases under one account: each batch is one transaction, and the
# service says so.
grep -q 'guardado una transacción por lote' "$WORK/out" || fail "the start-up line: $(grep 'flotad .*: tabla' "$WORK/out")"
get "$detalle" | grep -q '^flotad_batched{reason=""} 1$' || fail "flotad_batched: $(get "$detalle" | grep flotad_batched)"
status=0
out=$(env -i PATH="$PATH" "$SRC/build/flotadctl" --env "$ajustes" status --sample 2) || status=$?
[ "$status" = 0 ] || fail "flotadctl status exited $status: $out"
grep -q "counters            verified" <<<"$out" || fail "flotadctl status: $out"
echo "with 8080 and 9464 taken: counters on $basico, detailed metrics on $detalle, flotadctl status verified"

kill -TERM "$RUN"
for _ in $(seq 1 200); do kill -0 "$RUN" 2>/dev/null || break; sleep 0.1; done
kill -0 "$RUN" 2>/dev/null && fail "run-local did not stop"
grep -q "stopped flotad, the feeder and the local database" "$WORK/out" || fail "no stop line"
answers "$basico" && fail "flotad still answers on $basico"
[ -f "$FLOTAD_DB_DIR/mariadb.pid" ] && kill -0 "$(cat "$FLOTAD_DB_DIR/mariadb.pid")" 2>/dev/null && fail "the database still runs"
echo "a stop ends flotad, the feeder and the database"
