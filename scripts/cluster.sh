#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster on 127.0.0.1, with HAProxy in
# front of it, for the cluster tests and benchmarks.
#   scripts/cluster.sh start       bootstrap node 1, join nodes 2 and 3 by state
#                                  transfer, start HAProxy; prints the settings file
#   scripts/cluster.sh stop        stop HAProxy and the nodes by their pids, remove the data
#   scripts/cluster.sh kill N      kill -9 node N
#   scripts/cluster.sh restart N   start node N again (it rejoins by state transfer)
#   scripts/cluster.sh pid N       node N's pid (for a test that freezes it)
#   scripts/cluster.sh status      each node's state and the node HAProxy writes to
#   scripts/cluster.sh env         print the settings file's path
# FLOTAD_CLUSTER_FROM=<a stopped server's data directory> bootstraps node 1
# from a copy of that server's data instead of an empty one (moving a server
# that holds data onto the cluster: see the guide's "Moving a server onto a
# cluster"); nodes 2 and 3 receive it by state transfer.
# The directory is $FLOTAD_CLUSTER_DIR (default /tmp/flotad-cluster-<uid>). The
# settings file there (db.env) exports FLOTAD_TEST_DB_HOST/PORT/USER/PASS for
# the proxy's address, like scripts/db.sh's, and FLOTAD_CLUSTER_NODE_PORTS;
# client.cnf holds the same for `mariadb --defaults-file=...` (nodeN.cnf: node
# N directly). Started as root, the nodes run as the unprivileged mysql user:
# an rsync state transfer cannot write into data directories owned by root.
#
# HAProxy sends every connection to one node at a time (node 1 while it is
# synced, else the first synced of the others), so writes never conflict
# between nodes; a node that is down or not synced (joining, donating, cut off
# from the others) gets no connection, and the connections it had are cut so
# clients reconnect to the next one.
set -euo pipefail

DIR="${FLOTAD_CLUSTER_DIR:-/tmp/flotad-cluster-$(id -u)}"
ENVFILE="$DIR/db.env"
NODES=3
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
RUN_AS=()
[ "$(id -u)" -eq 0 ] && RUN_AS=(--user=mysql)

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports: base+N-1 the nodes' clients, base+10+N replication, base+20+N
# incremental transfer, base+30+N state transfer, base+40 the proxy, base+41
# its statistics page.
pick_base() {
  local b p ok
  for b in $(seq 14000 100 15900); do
    ok=1
    for p in $b $((b + 1)) $((b + 2)) $((b + 11)) $((b + 12)) $((b + 13)) $((b + 21)) $((b + 22)) $((b + 23)) \
      $((b + 31)) $((b + 32)) $((b + 33)) $((b + 40)) $((b + 41)); do
      port_free "$p" || { ok=0; break; }
    done
    [ $ok = 1 ] && { echo "$b"; return; }
  done
  echo "no free ports between 14000 and 15999" >&2; exit 1
}

base() { cat "$DIR/base"; }
node_port() { echo $(($(base) + $1 - 1)); }
node_pid() { cat "$DIR/node$1/mariadb.pid" 2>/dev/null; }
node_running() { local p; p=$(node_pid "$1") && kill -0 "$p" 2>/dev/null; }
sql() {  # sql <node> <statement>: as root over the node's socket
  mariadb --no-defaults -S "$DIR/node$1/mariadb.sock" -uroot -N -e "$2"
}
node_state() { sql "$1" "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | awk '{print $2}'; }

write_node_cnf() {
  local n=$1 b; b=$(base)
  local cluster="gcomm://127.0.0.1:$((b + 11)),127.0.0.1:$((b + 12)),127.0.0.1:$((b + 13))"
  cat >"$DIR/node$n/my.cnf" <<EOT
[mysqld]
datadir=$DIR/node$n/data
tmpdir=$DIR/node$n/tmp
port=$((b + n - 1))
bind-address=127.0.0.1
socket=$DIR/node$n/mariadb.sock
pid-file=$DIR/node$n/mariadb.pid
log-error=$DIR/node$n/error.log
skip-name-resolve
innodb-buffer-pool-size=128M
innodb-flush-log-at-trx-commit=2
max-connections=500
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=flotad
wsrep-cluster-address=$cluster
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:$((b + 10 + n))
wsrep-provider-options=base_port=$((b + 10 + n));ist.recv_addr=127.0.0.1:$((b + 20 + n));gcache.size=256M
wsrep-sst-receive-address=127.0.0.1:$((b + 30 + n))
wsrep-sst-method=rsync
EOT
}

# launch <node> [extra option]: starts the node and waits until it is synced.
launch() {
  local n=$1; shift
  rm -f "$DIR/node$n/mariadb.sock"
  (
    # The server inherits no descriptor of the caller's but the standard three.
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
    done
    exec "$MARIADBD" --defaults-file="$DIR/node$n/my.cnf" "${RUN_AS[@]}" "$@" >/dev/null 2>&1
  ) &
  for _ in $(seq 1 600); do
    [ "$(node_state "$n")" = Synced ] && return 0
    sleep 0.2
  done
  echo "node $n did not reach Synced; see $DIR/node$n/error.log" >&2
  tail -30 "$DIR/node$n/error.log" >&2
  exit 1
}

write_haproxy_cfg() {
  local b; b=$(base)
  # The health check: a node takes connections only while it is synced,
  # ready and in the primary component (a node thawed after its eviction
  # still says synced until it learns it is alone).
  cat >"$DIR/synced.sh" <<EOT
#!/bin/sh
# HAProxy's external check: <proxy addr> <proxy port> <server addr> <server port>.
state=\$(mariadb --defaults-file="$DIR/check.cnf" -h "\$3" -P "\$4" -N --connect-timeout=2 -e "SHOW STATUS WHERE \\
  Variable_name IN ('wsrep_local_state', 'wsrep_ready', 'wsrep_cluster_status')" 2>/dev/null | sort | cut -f2 | tr '\\n' ' ')
[ "\$state" = "Primary 4 ON " ]
EOT
  chmod 755 "$DIR/synced.sh"
  cat >"$DIR/haproxy.cfg" <<EOT
global
    maxconn 2000
    external-check
    insecure-fork-wanted
    stats socket $DIR/haproxy.sock mode 600 level admin
    log stderr format short local0 notice

defaults
    mode tcp
    log global
    timeout connect 2s
    timeout client 8h
    timeout server 8h
    timeout check 2s

listen stats
    mode http
    bind 127.0.0.1:$((b + 41))
    stats enable
    stats uri /

listen galera
    bind 127.0.0.1:$((b + 40))
    option external-check
    external-check path "/usr/bin:/bin"
    external-check command $DIR/synced.sh
    # One writer: every connection goes to node 1 while it is synced, else to
    # the first synced backup. A node marked down has its connections cut;
    # node 1 marked up again cuts the backups' connections, so writes never go
    # to two nodes at once.
    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
    server node1 127.0.0.1:$b check on-marked-up shutdown-backup-sessions
    server node2 127.0.0.1:$((b + 1)) check backup
    server node3 127.0.0.1:$((b + 2)) check backup
EOT
}

launch_haproxy() {
  "$HAPROXY" -f "$DIR/haproxy.cfg" -D -p "$DIR/haproxy.pid" 2>>"$DIR/haproxy.log"
  local b; b=$(base)
  for _ in $(seq 1 100); do
    mariadb --defaults-file="$DIR/client.cnf" -N -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "HAProxy does not pass connections; see $DIR/haproxy.log" >&2; exit 1
}

check_owner() {
  if [ -e "$DIR" ] && [ "$(stat -c %u "$DIR")" != "$(id -u)" ]; then
    echo "$DIR belongs to another user: refusing to use it (set FLOTAD_CLUSTER_DIR)" >&2
    exit 1
  fi
}

start() {
  check_owner
  if [ -f "$ENVFILE" ] && node_running 1; then echo "$ENVFILE"; return; fi
  rm -rf "$DIR"
  # Traversable by the mysql user; the secrets in it are readable by us only.
  mkdir -m 711 "$DIR"
  if [ ${#RUN_AS[@]} -gt 0 ] && ! runuser -u mysql -- test -x "$DIR"; then
    echo "the mysql user cannot reach $DIR: make its parent directories traversable (chmod o+x)" >&2
    rm -rf "$DIR"; exit 1
  fi
  pick_base >"$DIR/base"
  local n pass check
  for n in $(seq 1 $NODES); do
    # Each node a temporary directory of its own (see scripts/db.sh).
    mkdir -m 700 "$DIR/node$n" "$DIR/node$n/data" "$DIR/node$n/tmp"
    write_node_cnf "$n"
    if [ ${#RUN_AS[@]} -gt 0 ]; then chown -R mysql: "$DIR/node$n"; fi
  done
  if [ -n "${FLOTAD_CLUSTER_FROM:-}" ]; then
    # The server's own files, as it left them when it stopped cleanly.
    cp -a "$FLOTAD_CLUSTER_FROM/." "$DIR/node1/data/"
    rm -f "$DIR/node1/data/"*.pid "$DIR/node1/data/"*.sock
    if [ ${#RUN_AS[@]} -gt 0 ]; then chown -R mysql: "$DIR/node1"; fi
  else
    mariadb-install-db --no-defaults "${RUN_AS[@]}" --datadir="$DIR/node1/data" --tmpdir="$DIR/node1/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$DIR/install.log" 2>&1 ||
      { tail -20 "$DIR/install.log" >&2; exit 1; }
  fi
  launch 1 --wsrep-new-cluster
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  check=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # Passwords go through standard input, never on a command line. The check
  # account may only connect and read the status.
  mariadb --no-defaults -S "$DIR/node1/mariadb.sock" -uroot <<EOT
CREATE OR REPLACE USER 'flotad'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'flotad'@'127.0.0.1' WITH GRANT OPTION;
CREATE OR REPLACE USER 'haproxy_check'@'127.0.0.1' IDENTIFIED BY '$check';
EOT
  for n in 2 3; do launch "$n"; done
  (
    umask 077
    printf '[client]\nuser=haproxy_check\npassword=%s\n' "$check" >"$DIR/check.cnf"
    local b; b=$(base)
    printf '[client]\nhost=127.0.0.1\nport=%s\nuser=flotad\npassword=%s\n' $((b + 40)) "$pass" >"$DIR/client.cnf"
    for n in $(seq 1 $NODES); do
      printf '[client]\nhost=127.0.0.1\nport=%s\nuser=flotad\npassword=%s\n' $((b + n - 1)) "$pass" >"$DIR/node$n.cnf"
    done
    cat >"$ENVFILE" <<EOT
export FLOTAD_TEST_DB_HOST=127.0.0.1
export FLOTAD_TEST_DB_PORT=$((b + 40))
export FLOTAD_TEST_DB_USER=flotad
export FLOTAD_TEST_DB_PASS=$pass
export FLOTAD_CLUSTER_NODE_PORTS="$b $((b + 1)) $((b + 2))"
export FLOTAD_CLUSTER_STATS=http://127.0.0.1:$((b + 41))/
EOT
  )
  # HAProxy's check runs as the user HAProxy runs as.
  write_haproxy_cfg
  launch_haproxy
  echo "$ENVFILE"
}

kill_node() {
  local p; p=$(node_pid "$1") || { echo "node $1 is not running" >&2; exit 1; }
  kill -9 "$p"
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.05; done
}

restart_node() {
  node_running "$1" && { echo "node $1 is running" >&2; exit 1; }
  launch "$1"
}

# The node HAProxy sends connections to: the one whose port it names.
writer() {
  local p; p=$(mariadb --defaults-file="$DIR/client.cnf" -N -e 'SELECT @@port' 2>/dev/null) || return 0
  echo $((p - $(base) + 1))
}

status() {
  local n
  for n in $(seq 1 $NODES); do
    if node_running "$n"; then
      printf 'node%s  port %s  pid %s  %s\n' "$n" "$(node_port "$n")" "$(node_pid "$n")" \
        "$(timeout 3 bash -c "$(declare -f sql node_state); DIR=$DIR; node_state $n" || echo 'no answer')"
    else
      printf 'node%s  port %s  down\n' "$n" "$(node_port "$n")"
    fi
  done
  echo "proxy  port $(($(base) + 40))  writes to node$(writer)"
}

stop() {
  check_owner
  [ -d "$DIR" ] || return 0
  local p n
  if [ -f "$DIR/haproxy.pid" ]; then
    p=$(cat "$DIR/haproxy.pid"); kill "$p" 2>/dev/null || true
  fi
  for n in $(seq 1 $NODES); do
    p=$(node_pid "$n") || continue
    kill -CONT "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  for n in $(seq 1 $NODES); do
    p=$(node_pid "$n") || continue
    for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$DIR"
}

need_node() { [[ "${1:-}" =~ ^[1-3]$ ]] || { echo "usage: $0 $2 1|2|3" >&2; exit 2; }; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  kill) need_node "${2:-}" kill; kill_node "$2" ;;
  restart) need_node "${2:-}" restart; restart_node "$2" ;;
  pid) need_node "${2:-}" pid; node_pid "$2" ;;
  status) status ;;
  env) echo "$ENVFILE" ;;
  *) echo "usage: $0 start|stop|kill N|restart N|pid N|status|env" >&2; exit 2 ;;
esac
