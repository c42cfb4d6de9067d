#!/usr/bin/env bash
# flotad's command line: --help and --version print and exit 0 without
# starting; any other argument is refused with status 2; a start logs one line
# with the version, the table, the databases and the listen addresses, never a
# password.
# Usage: argumentos_test.sh <flotad> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") SRC=$(realpath "$2")
WORK=$(mktemp -d)
PID=""
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$WORK"

out=$("$FLOTAD" --help) || fail "--help exited $?"
grep -q '^usage: flotad \[--help | --version\]' <<<"$out" || fail "--help printed: $out"
version=$("$FLOTAD" --version) || fail "--version exited $?"
[[ $version =~ ^flotad\ [0-9]+\.[0-9]+\.[0-9]+(\+[0-9]+)?\ \(commit\ (unknown|[0-9a-f]{12})\)$ ]] || fail "--version printed: $version"
for args in "--bogus" "--help extra" "start"; do
  status=0
  # shellcheck disable=SC2086
  timeout 5 "$FLOTAD" $args >out 2>err || status=$?
  [ "$status" = 2 ] || fail "flotad $args exited $status"
  grep -q "unknown argument" err || fail "flotad $args said: $(cat err)"
done
echo "--help, --version and unknown arguments: as documented"

# The start-up line, with no database reachable (the first connection fails
# and is retried, so the process stays up).
for p in SRC DST ALERTA; do
  export "${p}_DB_HOST=127.0.0.1" "${p}_DB_PORT=1" "${p}_DB_USER=lector" "${p}_DB_PASS=clave-secreta" \
         "${p}_DB_NAME=flota_$p"
done
# A port nothing listens on (other tests run beside this one).
while :; do
  METRICAS=$((20000 + RANDOM % 20000))
  (exec 3<>"/dev/tcp/127.0.0.1/$METRICAS") 2>/dev/null || break
done
export SRC_DB_NAME_TABLE_PORT=7 FLOTAD_METRICS_ADDR=127.0.0.1:$METRICAS FLOTAD_METRICS_DETAIL_ADDR=
"$FLOTAD" >log 2>&1 &
PID=$!
for _ in $(seq 1 50); do grep -q "flotad .*: tabla" log && break; sleep 0.1; done
linea=$(grep "flotad .*: tabla" log) || fail "no start-up line: $(cat log)"
origenes="origen lector@127.0.0.1:1/flota_SRC, destino lector@127.0.0.1:1/flota_DST, alerta lector@127.0.0.1:1/flota_ALERTA"
expected="flotad ${version#flotad }: tabla flespi_7; $origenes; guardado una transacción por lote; métricas 127.0.0.1:$METRICAS, detalladas desactivadas"
[ "${linea#* * }" = "$expected" ] || fail "start-up line: ${linea#* * }"
grep -q "clave-secreta" log && fail "the password reached the log"
echo "the start-up line names version, table, databases and addresses, no password"

# A second process on the same addresses listens on none, and says so.
FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$METRICAS "$FLOTAD" >log2 2>&1 &
PID2=$!
for _ in $(seq 1 50); do grep -q "flotad .*: tabla" log2 && break; sleep 0.1; done
kill "$PID2"; wait "$PID2" 2>/dev/null || true
linea=$(grep "flotad .*: tabla" log2) || fail "no start-up line: $(cat log2)"
[ "${linea#* * }" = "flotad ${version#flotad }: tabla flespi_7; $origenes; guardado una transacción por lote; métricas ninguna, detalladas ninguna" ] ||
  fail "start-up line without its addresses: ${linea#* * }"
grep -q "No se pudo escuchar en 127.0.0.1:$METRICAS" log2 || fail "no line for the address taken: $(cat log2)"
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
echo "an address that cannot be had is not named as listened on"

# How a batch is stored, per layout: the start-up line and flotadctl check say
# so and why. Three database names under one account on one server batch.
storage_mode() {  # storage_mode <env assignments...>: "<start-up line's mode>|<check's storage line>"
  local pid line check
  env "$@" FLOTAD_METRICS_ADDR=127.0.0.1:0 "$FLOTAD" >mlog 2>&1 &
  pid=$!
  for _ in $(seq 1 50); do grep -q "flotad .*: tabla" mlog && break; sleep 0.1; done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  line=$(grep "flotad .*: tabla" mlog | sed -E 's/.*; guardado ([^;]*);.*/\1/')
  check=$(env "$@" "$(dirname "$FLOTAD")/flotadctl" check 2>/dev/null | sed -nE 's/^OK +all +storage: (.*)$/\1/p' || true)
  echo "$line|$check"
}
while IFS='|' read -r assignments want_line want_check; do
  # shellcheck disable=SC2086
  got=$(storage_mode $assignments)
  [[ "$got" == "$want_line|$want_check"* ]] || fail "storage mode with '$assignments': $got"
done <<'EOF_LAYOUTS'
FLOTAD_BATCH=yes|una transacción por lote|one transaction per batch
FLOTAD_BATCH=0|sentencia por sentencia (FLOTAD_BATCH=0)|a statement at a time (FLOTAD_BATCH=0)
DST_DB_USER=otro|sentencia por sentencia (origen y destino con dos cuentas)|a statement at a time (source and destination under two accounts)
ALERTA_DB_PORT=2|sentencia por sentencia (origen y alerta en dos servidores)|a statement at a time (source and alert on two servers)
EOF_LAYOUTS
echo "the start-up line and check name the storage mode and its reason, per layout"

# FLOTAD_LOG_LEVEL keeps the lines at or above it; a value that is no level
# stops the start.
FLOTAD_LOG_LEVEL=error "$FLOTAD" >log 2>&1 &
PID=$!
for _ in $(seq 1 50); do grep -q "Error conectando a BD origen" log && break; sleep 0.1; done
grep -q "Error conectando a BD origen" log || fail "no error line at level error: $(cat log)"
grep -q "flotad .*: tabla" log || fail "the start-up line is not always shown: $(cat log)"
grep -q "No se pudo cargar el archivo .env" log && fail "an info line at level error: $(cat log)"
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
grep -q "Servicio detenido" log || fail "the stop line is not always shown: $(cat log)"
status=0
FLOTAD_LOG_LEVEL=verbose timeout 5 "$FLOTAD" >log 2>&1 || status=$?
[ "$status" = 1 ] || fail "FLOTAD_LOG_LEVEL=verbose exited $status"
grep -q 'FLOTAD_LOG_LEVEL="verbose" no es un nivel válido' log || fail "$(cat log)"
echo "FLOTAD_LOG_LEVEL keeps the lines at or above its level"

# With standard error the journal (JOURNAL_STREAM names its device and
# inode), each line starts with its syslog priority; elsewhere lines are as
# they always were, even with JOURNAL_STREAM set (for another stream).
: >log
JOURNAL_STREAM=$(stat -c '%d:%i' log) "$FLOTAD" 2>>log >/dev/null &
PID=$!
for _ in $(seq 1 50); do grep -q "Error conectando a BD origen" log && break; sleep 0.1; done
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
fecha='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} '
grep -Eq "^<5>${fecha}flotad .*: tabla" log || fail "start-up line: $(cat log)"
grep -Eq "^<3>${fecha}Error conectando a BD origen" log || fail "error line: $(cat log)"
grep -Eq "^<6>${fecha}No se pudo cargar el archivo .env" log || fail "info line: $(cat log)"
grep -Eq "^<5>${fecha}Servicio detenido" log || fail "stop line: $(cat log)"
grep -Evq "^<[3-7]>${fecha}" log && fail "a line without its priority: $(grep -Ev "^<[3-7]>${fecha}" log)"
JOURNAL_STREAM=1:1 "$FLOTAD" >log 2>&1 &
PID=$!
for _ in $(seq 1 50); do grep -q "Error conectando a BD origen" log && break; sleep 0.1; done
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
grep -Eq "^${fecha}Error conectando a BD origen" log || fail "not the journal, yet: $(cat log)"
echo "in the journal every line carries its priority; elsewhere lines are unchanged"

# A duration past a year (or one whose seconds overflow) stops the start and
# names the variable.
for v in FLOTAD_ALERT_COOLDOWN=200000000000000d FLOTAD_ZONE_DWELL=366d; do
  status=0
  env "$v" timeout 5 "$FLOTAD" >log 2>&1 || status=$?
  [ "$status" = 1 ] || fail "$v exited $status"
  grep -q "${v%%=*}=" log || fail "$v said: $(cat log)"
done
echo "durations past a year are refused with the variable's name"

# The standby settings: a switch that is no yes or no word, a lease under
# 2 s, a retry longer than half the lease.
for v in "FLOTAD_STANDBY=maybe" "FLOTAD_STANDBY=yes FLOTAD_STANDBY_LEASE=1" \
         "FLOTAD_STANDBY=yes FLOTAD_STANDBY_LEASE=4 FLOTAD_STANDBY_RETRY=3"; do
  status=0
  # shellcheck disable=SC2086
  env $v timeout 5 "$FLOTAD" >log 2>&1 || status=$?
  [ "$status" = 1 ] || fail "$v exited $status"
  last=${v##* }
  grep -q "${last%%=*}" log || fail "$v said: $(cat log)"
done
echo "malformed standby settings are refused with the variable's name"
