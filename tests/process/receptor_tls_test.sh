#!/usr/bin/env bash
# The receiver behind HAProxy terminating TLS, as the guide shows it, with a
# self-signed certificate made here: a batch POSTed over HTTPS with the token
# is staged and stored; without the token it is refused through the proxy;
# plain HTTP to the TLS port stages nothing.
# Usage: receptor_tls_test.sh <flotad> <source dir>
set -euo pipefail
FLOTAD=$(realpath "$1") SRC=$(realpath "$2")
# shellcheck source=tests/process/comun.sh
source "$SRC/tests/process/comun.sh"
start_database
free_port METRICS_PORT
free_port RECEIVER_PORT
free_port TLS_PORT
export FLOTAD_METRICS_ADDR=127.0.0.1:$METRICS_PORT FLOTAD_RECEIVER_ADDR=127.0.0.1:$RECEIVER_PORT
FLOTAD_RECEIVER_TOKEN=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export FLOTAD_RECEIVER_TOKEN

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/clave.pem" -out "$WORK/cert.pem" -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1 || fail "no certificate"
cat "$WORK/cert.pem" "$WORK/clave.pem" >"$WORK/haproxy.pem"
cat >"$WORK/haproxy.cfg" <<CFG
global
    maxconn 64
defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend flespi
    bind 127.0.0.1:$TLS_PORT ssl crt $WORK/haproxy.pem
    default_backend flotad
backend flotad
    server flotad 127.0.0.1:$RECEIVER_PORT
CFG
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
OTROS_PIDS=$!
start_flotad
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for 30 listens "$RECEIVER_PORT" || fail "the receiver does not listen"
wait_for 30 listens "$TLS_PORT" || fail "haproxy does not listen: $(cat "$WORK/haproxy.log")"

post() {  # post <scheme> [token]: prints the status
  curl -s -o "$WORK/answer" -w '%{http_code}' --cacert "$WORK/cert.pem" --resolve "localhost:$TLS_PORT:127.0.0.1" \
    ${2:+-H "Authorization: Bearer $2"} -H 'Content-Type: application/json' \
    --data '[{"ident":"tls1","timestamp":1767300000.5,"position.latitude":-34.6,"position.longitude":-58.4}]' \
    "$1://localhost:$TLS_PORT/flespi" || true
}
[ "$(post https)" = 401 ] || fail "without the token: $(cat "$WORK/answer")"
[ "$(post http "$FLOTAD_RECEIVER_TOKEN")" != 200 ] || fail "plain HTTP to the TLS port was answered 200"
[ "$(q "SELECT COUNT(*) FROM flespi_1")" = 0 ] || fail "a refused request staged rows"
[ "$(post https "$FLOTAD_RECEIVER_TOKEN")" = 200 ] || fail "over TLS with the token: $(cat "$WORK/answer")"
stored() { [ "$(q "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1")" = 1 ]; }
wait_for 30 stored || fail "the message was not stored"
[ "$(q "SELECT COUNT(*) FROM LOG_tls1")" = 1 ] || fail "no log row"
echo "over HTTPS through HAProxy: refused without the token, staged and stored with it"
echo "1 passed, 0 failed"
