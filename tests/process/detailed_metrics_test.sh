#!/usr/bin/env bash
# The detailed metrics listener:
#  1. without FLOTAD_METRICS_DETAIL_ADDR the process listens on 8080 only;
#  2. with it, a scrape after a short feed agrees with the rows stored, the
#     duplicate deleted and the rows left pending (NULL text, undecodable),
#     passes promtool with the guide's rules, /health answers 200, and
#     /metrics on 8080 is unchanged;
#  3. with the database stopped, /health answers 503 and names it.
# Usage: detailed_metrics_test.sh <flotad> <source dir>
# Uses port 8080 (the service's fixed metrics port) and its own MariaDB.
set -euo pipefail
FLOTAD=$(realpath "$1") SRC=$(realpath "$2")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
# The TCP ports the process listens on, one per line, from /proc.
listening_ports() {
  local inodes
  inodes=$(find "/proc/$FLOTAD_PID/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1 }
       FNR > 1 && $4 == "0A" && ($10 in want) { split($2, p, ":"); print strtonum("0x" p[2]) }' \
    /proc/net/tcp /proc/net/tcp6 | sort -u
}
# One sample's value from the exposition text in $scrape.
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$scrape"; }

start_database
up8080() { get 8080 /metrics >/dev/null; }

echo "== 1. the setting absent: only 8080 listens"
unset FLOTAD_METRICS_DETAIL_ADDR
start_flotad
wait_for 20 up8080 || fail "8080 never answered"
ports=$(listening_ports)
[ "$ports" = 8080 ] || fail "listening on: $ports"
stop_flotad
echo "listening on 8080 only"

echo "== 2. a short feed, scraped on the second address"
# Ten messages each for three devices, one re-delivery, a NULL row and a
# message that does not decode.
values=""
for d in 1 2 3; do
  for n in $(seq 1 10); do
    values+="${values:+,}('{\"ident\":\"86100000000000$d\",\"record.seqnum\":$n,\"position.timestamp\":$(( $(date +%s) - 60 + n ))}')"
  done
done
q "INSERT INTO flespi_1 (json_data) VALUES $values"
q "INSERT INTO flespi_1 (json_data) VALUES (NULL), ('{\"ident\":\"861000000000009\",\"position.latitude\":\"norte\"}')"
q "INSERT INTO flespi_1 (json_data) SELECT json_data FROM flespi_1 WHERE id = 1"
# A quarantine made earlier, with one row.
q "CREATE TABLE flespi_1_cuarentena LIKE flespi_1"
q "INSERT INTO flespi_1_cuarentena (json_data) VALUES ('{\"ident\":')"
PORT=19464
export FLOTAD_METRICS_DETAIL_ADDR=127.0.0.1:$PORT
start_flotad
drained() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")" = 2 ]; }
wait_for 30 drained || fail "the feed was not drained"
# The backlog is counted every 10 s: wait for the count taken after the drain.
settled() { scrape=$(get $PORT /metrics) && [ "$(value 'flotad_pending_rows{table="flespi_1"}')" = 2 ]; }
wait_for 15 settled || fail "backlog gauge never showed the 2 rows left: $(value 'flotad_pending_rows{table="flespi_1"}')"
stored=$(q "SELECT (SELECT COUNT(*) FROM LOG_861000000000001) + (SELECT COUNT(*) FROM LOG_861000000000002) +
                   (SELECT COUNT(*) FROM LOG_861000000000003)")
[ "$stored" = 30 ] || fail "stored $stored rows"
[ "$(value flotad_messages_stored_total)" = "$stored" ] || fail "stored_total $(value flotad_messages_stored_total)"
[ "$(value flotad_duplicates_deleted_total)" = 1 ] || fail "duplicates $(value flotad_duplicates_deleted_total)"
[ "$(q "SELECT COUNT(*) FROM flespi_1")" = 32 ] || fail "the re-delivery was not deleted"
[ "$(value 'flotad_rows_held_back{reason="null_text"}')" = 1 ] || fail "null_text held back"
[ "$(value 'flotad_rows_held_back{reason="undecodable"}')" = 1 ] || fail "undecodable held back"
[ "$(value 'flotad_rows_left_pending_total{reason="undecodable"}')" -ge 1 ] || fail "undecodable count"
[ "$(value 'flotad_rows_left_pending_total{reason="database"}')" = 0 ] || fail "database failures counted"
# Every stored message went through storage; the feed was read in one batch,
# stored in one transaction with one mark.
[ "$(value 'flotad_step_seconds_count{step="mark"}')" = 1 ] || fail "mark histogram count"
[ "$(value 'flotad_step_seconds_count{step="controls"}')" = "$stored" ] || fail "controls histogram count"
[ "$(value 'flotad_step_seconds_bucket{step="controls",le="+Inf"}')" = "$stored" ] || fail "+Inf bucket"
[ "$(value 'flotad_step_seconds_count{step="decode"}')" -ge 32 ] || fail "decode histogram count"
[ "$(value flotad_batch_seconds_count)" -ge 1 ] || fail "no batch observed"
# Every statement is counted: this feed takes about 4.5 per stored message
# (the controls' reads most of them; the log rows, the alarms and the marks a
# statement per device or per batch).
statements=$(value 'flotad_db_statements_total{slot="source+destination+alert"}')
[ "${statements:-0}" -gt $((stored * 3)) ] || fail "statements $statements"
[ "$(value 'flotad_db_connections{slot="source+destination+alert",state="open"}')" -ge 1 ] || fail "no open connection"
for name in flotad_messages_stored_total flotad_step_seconds flotad_db_failures_total flotad_pending_rows; do
  grep -q "^# TYPE $name " <<<"$scrape" || fail "no TYPE line for $name"
  grep -q "^# HELP $name " <<<"$scrape" || fail "no HELP line for $name"
done
# Health and outputs: the pools answer and passes end; the exposition and the
# guide's alert rules pass promtool.
[ "$(value 'flotad_db_up{slot="source"}')" = 1 ] || fail "db_up source"
[ "$(value 'flotad_db_up{slot="alert"}')" = 1 ] || fail "db_up alert"
last=$(value flotad_last_stored_timestamp_seconds)
awk -v t="$last" -v now="$(date +%s)" 'BEGIN { exit !(t > now - 120 && t <= now + 1) }' || fail "last stored at $last"
[ "$(value flotad_device_alarms_total)" = 0 ] || fail "alarms $(value flotad_device_alarms_total)"
grep -Eq '^flotad_info\{source_host="127.0.0.1",source_port="'"$FLOTAD_TEST_DB_PORT"'",source_db="flota",table="flespi_1",version="[0-9]+\.[0-9]+\.[0-9]+(\+[0-9]+)? \(commit [0-9a-z]+\)",role="active"\} 1$' \
  <<<"$scrape" || fail "flotad_info: $(grep flotad_info <<<"$scrape")"
[ "$(value 'flotad_active{table="flespi_1"}')" = 1 ] || fail "flotad_active: $(grep flotad_active <<<"$scrape")"
pass=$(value flotad_last_pass_timestamp_seconds)
awk -v t="$pass" -v now="$(date +%s)" 'BEGIN { exit !(t > now - 30 && t <= now + 1) }' || fail "last pass at $pass"
[ "$(value process_resident_memory_bytes | cut -d. -f1)" -gt 1000000 ] || fail "rss $(value process_resident_memory_bytes)"
[ "$(value process_open_fds)" -gt 3 ] || fail "open fds $(value process_open_fds)"
start=$(value process_start_time_seconds)
awk -v t="$start" -v now="$(date +%s)" 'BEGIN { exit !(t > now - 600 && t <= now) }' || fail "started at $start"
grep -q '^process_cpu_seconds_total [0-9.]*$' <<<"$scrape" || fail "no process_cpu_seconds_total"
[ "$(value flotad_notifications_total)" = 0 ] || fail "notifications $(value flotad_notifications_total)"
[ "$(value 'flotad_rows_quarantined{table="flespi_1"}')" = 1 ] || fail "quarantined $(value 'flotad_rows_quarantined{table="flespi_1"}')"
promtool check metrics <<<"$scrape" >&2 || fail "promtool check metrics"
promtool check rules "$SRC/docs/prometheus/flotad-rules.yml" >&2 || fail "promtool check rules"
# The guide shows the rules file as it is.
awk '/^    groups:$/ {on = 1} on && /^$/ {exit} on {print substr($0, 5)}' "$SRC/docs/operations.md" |
  diff - "$SRC/docs/prometheus/flotad-rules.yml" >&2 || fail "the guide's rules differ from docs/prometheus/flotad-rules.yml"
[ "$(get $PORT /health status)" = "HTTP/1.1 200 OK" ] || fail "health: $(get $PORT /health status)"
[ "$(get $PORT /health)" = '{"status":"ok"}' ] || fail "health body: $(get $PORT /health)"
plain=$(get 8080 /metrics)
[ "$plain" = "$(printf 'registros_procesados %s\nerrores 0' "$stored")" ] || fail "8080 serves: $plain"
[ "$(get $PORT /other status)" = "HTTP/1.1 404 Not Found" ] || fail "another path: $(get $PORT /other status)"
echo "counters agree with $stored stored, 1 duplicate, 2 left pending"

echo "== 3. the database gone: /health answers 503 with the reason, every slot down"
# The destination named another way: a pool of its own on the same server,
# which no check reaches while the source's pool is being reopened.
stop_flotad
DST_DB_HOST=localhost start_flotad
healthy() { [ "$(get $PORT /health status)" = "HTTP/1.1 200 OK" ]; }
wait_for 20 healthy || fail "health before the stop: $(get $PORT /health)"
"$SRC/scripts/db.sh" stop
down() { [ "$(get $PORT /health status)" = "HTTP/1.1 503 Service Unavailable" ]; }
wait_for 20 down || fail "health with the database stopped: $(get $PORT /health status)"
body=$(get $PORT /health)
grep -q '^{"status":"unhealthy","reasons":\[.*"database source not connected"' <<<"$body" || fail "health body: $body"
slots_down() {
  scrape=$(get $PORT /metrics) &&
    [ "$(value 'flotad_db_up{slot="source"}') $(value 'flotad_db_up{slot="destination"}') $(value 'flotad_db_up{slot="alert"}')" = "0 0 0" ]
}
wait_for 20 slots_down || fail "db_up with the server stopped: $(grep '^flotad_db_up' <<<"$scrape")"
stop_flotad
echo "3 passed, 0 failed"
