#!/usr/bin/env bash
# Creates the three databases of the deployed layout on the local server of
# scripts/db.sh: <prefix>_origen, <prefix>_destino and <prefix>_alerta (the
# source, destination and alert databases, one account for the three), each
# with the reference schema and the fleet given (db/sample_fleet.sql unless a
# file or - for none is named), then drops from each the tables that belong to
# the other two. Prints the three names, source first.
#
#   scripts/tres_bases.sh <prefix> [fleet.sql | -]
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=$1
FLEET=${2:-db/sample_fleet.sql}
MYSQL=(mariadb --defaults-file="${FLOTAD_DB_DIR:?start the database with scripts/db.sh first}/client.cnf")
for role in origen destino alerta; do
  base="${PREFIX}_$role"
  "${MYSQL[@]}" -e "DROP DATABASE IF EXISTS \`$base\`; CREATE DATABASE \`$base\` DEFAULT CHARACTER SET utf8mb4"
  "${MYSQL[@]}" "$base" < db/schema.sql
  [ "$FLEET" = - ] || "${MYSQL[@]}" "$base" < "$FLEET"
  "${MYSQL[@]}" "$base" < "db/tres_bases/$role.sql"
done
echo "${PREFIX}_origen ${PREFIX}_destino ${PREFIX}_alerta"
