#!/usr/bin/env bash
# A throwaway MariaDB server on 127.0.0.1 for tests, the demo and benchmarks.
#   scripts/db.sh start   start it (idempotent); prints the settings file
#   scripts/db.sh stop    stop it by its pid and remove its data
#   scripts/db.sh halt    stop it by its pid, keeping its data: the next start
#                         brings it back on the same port with the same data
#   scripts/db.sh env     print the settings file's path
# The data directory is $FLOTAD_DB_DIR (default /tmp/flotad-db-<uid>). The settings
# file there (db.env) exports FLOTAD_TEST_DB_HOST/PORT/USER/PASS for an account with
# all privileges; tests and tools read those variables. client.cnf there holds the
# same for `mariadb --defaults-file=...`. Both are readable by their owner only.
# FLOTAD_DB_OPTS adds server options at start (e.g. --performance-schema=ON to
# profile a benchmark's statements). FLOTAD_DB_PORT fixes the port (by default
# a free one between 13306 and 13405); a start on a taken port fails.
set -euo pipefail

DIR="${FLOTAD_DB_DIR:-/tmp/flotad-db-$(id -u)}"
ENVFILE="$DIR/db.env"
PIDFILE="$DIR/mariadb.pid"

# /usr/sbin is not on every user's PATH.
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)

running() { [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; }

# A port between 13306 and 13405 nothing listens on, tried from a random one
# so that servers started at once seldom pick the same.
free_port() {
  local i p start=$((RANDOM % 100))
  for i in $(seq 0 99); do
    p=$((13306 + (start + i) % 100))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port between 13306 and 13405" >&2; exit 1
}

launch() {
  local port=$1
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mkdir -p "$DIR/tmp"
  # The server inherits no descriptor of the caller's but the standard three
  # (a lock the caller holds must not stay held until the server stops).
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
    done
    exec "$MARIADBD" --no-defaults "${user_opt[@]}" --datadir="$DIR/data" --tmpdir="$DIR/tmp" --port="$port" \
      --ssl-ca="$DIR/tls/ca.pem" --ssl-cert="$DIR/tls/server-cert.pem" --ssl-key="$DIR/tls/server-key.pem" \
      --bind-address=127.0.0.1 --socket="$DIR/mariadb.sock" --pid-file="$PIDFILE" \
      --log-error="$DIR/error.log" --skip-name-resolve --innodb-buffer-pool-size=256M \
      --innodb-flush-log-at-trx-commit=2 --max-connections=500 ${FLOTAD_DB_OPTS:-} >/dev/null 2>&1
  ) &
  local server=$!
  for _ in $(seq 1 120); do
    [ -S "$DIR/mariadb.sock" ] && mariadb --no-defaults -S "$DIR/mariadb.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && return 0
    # Another server took the port between the check and the bind.
    if ! kill -0 "$server" 2>/dev/null && grep -q "Address already in use" "$DIR/error.log" 2>/dev/null; then
      return 2
    fi
    sleep 0.25
  done
  echo "MariaDB did not start; see $DIR/error.log" >&2; tail -20 "$DIR/error.log" >&2; exit 1
}

# A certificate authority, the server's certificate for 127.0.0.1 and
# localhost, and an unrelated authority (for tests that must be refused).
make_tls() {
  mkdir -m 700 "$DIR/tls"
  (
    cd "$DIR/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 30 \
      -subj "/CN=flotad test CA" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr \
      -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
      -out server-cert.pem -days 30 -extfile ext.cnf 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout otra-key.pem -out otra-ca.pem -days 30 \
      -subj "/CN=some other CA" 2>/dev/null
  )
}

# The data directory must be ours: another user's directory at the same path
# (it is predictable) is refused, never reused or removed.
check_owner() {
  if [ -e "$DIR" ] && [ "$(stat -c %u "$DIR")" != "$(id -u)" ]; then
    echo "$DIR belongs to another user: refusing to use it (set FLOTAD_DB_DIR)" >&2
    exit 1
  fi
}

start() {
  check_owner
  if running && [ -f "$ENVFILE" ]; then echo "$ENVFILE"; return; fi
  if [ -f "$ENVFILE" ] && [ -d "$DIR/data" ]; then  # halted: same port, same data
    # shellcheck disable=SC1090
    launch "$(. "$ENVFILE"; echo "$FLOTAD_TEST_DB_PORT")" || {
      echo "MariaDB did not start: its port is taken; see $DIR/error.log" >&2; exit 1
    }
    echo "$ENVFILE"; return
  fi
  # A temporary directory of its own: a server starting removes the
  # temporary tables it finds in its directory, those of another server too
  # (seen: a failed install, and a server crashing on a table removed under it).
  rm -rf "$DIR"; mkdir -m 700 "$DIR"; mkdir "$DIR/data" "$DIR/tmp"
  make_tls
  local port pass user_opt=()
  port=${FLOTAD_DB_PORT:-$(free_port)}
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$DIR/data" --tmpdir="$DIR/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$DIR/install.log" 2>&1 ||
    { echo "MariaDB's system tables could not be made; see $DIR/install.log" >&2; tail -5 "$DIR/install.log" >&2; exit 1; }
  local tries=1
  until launch "$port"; do
    # A port this script chose was taken meanwhile: choose again. A port the
    # caller set is theirs to fix.
    if [ -n "${FLOTAD_DB_PORT:-}" ] || [ $tries -ge 5 ]; then
      echo "MariaDB did not start; see $DIR/error.log" >&2; tail -20 "$DIR/error.log" >&2; exit 1
    fi
    tries=$((tries + 1)); : >"$DIR/error.log"; port=$(free_port)
  done
  # The password goes through standard input, never on a command line.
  mariadb --no-defaults -S "$DIR/mariadb.sock" -uroot <<EOT
CREATE USER 'flotad'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'flotad'@'127.0.0.1' WITH GRANT OPTION;
EOT
  (umask 077; cat >"$DIR/client.cnf" <<EOT
[client]
host=127.0.0.1
port=$port
user=flotad
password=$pass
EOT
  )
  (umask 077; cat >"$ENVFILE" <<EOT
export FLOTAD_TEST_DB_HOST=127.0.0.1
export FLOTAD_TEST_DB_PORT=$port
export FLOTAD_TEST_DB_USER=flotad
export FLOTAD_TEST_DB_PASS=$pass
export FLOTAD_TEST_DB_SOCKET=$DIR/mariadb.sock
export FLOTAD_TEST_DB_CA=$DIR/tls/ca.pem
export FLOTAD_TEST_DB_OTHER_CA=$DIR/tls/otra-ca.pem
EOT
  )
  echo "$ENVFILE"
}

halt() {
  if running; then
    local pid; pid=$(cat "$PIDFILE")
    kill "$pid"
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

stop() {
  check_owner
  halt
  rm -rf "$DIR"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  halt) halt ;;
  env) echo "$ENVFILE" ;;
  *) echo "usage: $0 start|stop|halt|env" >&2; exit 2 ;;
esac
