#!/usr/bin/env bash
# scripts/db.sh keeps its secrets to itself: no password on any command line
# while it starts, an owner-only data directory, and another user's directory
# at its path refused.
# Usage: db_script_test.sh <source dir>
set -euo pipefail
SRC=$(realpath "$1")
WORK=$(mktemp -d)
SAMPLER=""
export FLOTAD_DB_DIR="$WORK/db"
cleanup() {
  set +e
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
  "$SRC/scripts/db.sh" stop >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The sampler stops itself at the flag file and is waited for, so no ps started
# by it can still be running (and see the check below) once the check starts.
(while [ ! -e "$WORK/ps.stop" ]; do ps -eo args >> "$WORK/ps.txt"; sleep 0.02; done) &
SAMPLER=$!
env_file=$("$SRC/scripts/db.sh" start)
touch "$WORK/ps.stop"; wait "$SAMPLER"; SAMPLER=""
# shellcheck disable=SC1090
source "$env_file"
[ -n "$FLOTAD_TEST_DB_PASS" ] || fail "no password in $env_file"
samples=$(grep -c . "$WORK/ps.txt")
# The pattern goes through a file descriptor: the check's own command line
# must not carry the password either.
! grep -qFf <(printf '%s\n' "$FLOTAD_TEST_DB_PASS") "$WORK/ps.txt" || fail "the password showed on a command line"
[ "$(stat -c %a "$FLOTAD_DB_DIR")" = 700 ] || fail "data directory mode $(stat -c %a "$FLOTAD_DB_DIR")"
[ "$(stat -c %a "$env_file")" = 600 ] || fail "settings file mode $(stat -c %a "$env_file")"
echo "no password in $samples process-list lines; directory 700, settings 600"

# A lock the caller holds while starting the server is released with the
# caller's own descriptor, not kept by the server.
"$SRC/scripts/db.sh" stop >/dev/null
(
  exec 9>"$WORK/lock"
  flock -n 9 || exit 1
  "$SRC/scripts/db.sh" start >/dev/null
) || fail "could not start the server holding a lock"
flock -n "$WORK/lock" true || fail "the server kept the caller's lock"
server_fds=$(ls -l "/proc/$(cat "$FLOTAD_DB_DIR/mariadb.pid")/fd" 2>/dev/null | grep -c "$WORK/lock" || true)
[ "$server_fds" -eq 0 ] || fail "the server holds the caller's lock file open"
echo "the caller's descriptors are not inherited"

if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  mkdir "$WORK/ajeno"
  chown nobody "$WORK/ajeno"
  if FLOTAD_DB_DIR="$WORK/ajeno" "$SRC/scripts/db.sh" start >/dev/null 2>&1; then
    fail "another user's directory was used"
  fi
  [ -d "$WORK/ajeno" ] || fail "another user's directory was removed"
  echo "another user's directory refused"
fi
echo "1 passed, 0 failed"
