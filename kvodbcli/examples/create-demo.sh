#!/usr/bin/env bash
# Sets up a server with the demo database, a few records and one user.
#
#   kvodbcli/examples/create-demo.sh [server] [user]
#
# The server is a folder name under $KVODB_ROOT (default /var/lib/kvodb) or an absolute
# path; default "demo". The user's password is read from standard input or asked for at
# the terminal. A scrambler key is created when none is configured (kvodb-admin key
# generate). kvodb-admin is taken from $KVODB_ADMIN, from the PATH or from build/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="${1:-demo}"
user="${2:-demo}"
admin="${KVODB_ADMIN:-}"
if [ -z "$admin" ]; then
  if command -v kvodb-admin >/dev/null; then admin=kvodb-admin
  else admin="$here/../../build/tools/kvodb-admin/kvodb-admin"; fi
fi

"$admin" key generate --if-missing
"$admin" init "$server"
"$admin" create-db "$server" "$here/demo.kvs"
"$admin" load "$server" DEMO customer "$here/demo-customers.csv"
"$admin" load "$server" DEMO orders "$here/demo-orders.csv"
"$admin" user add "$server" "$user"
"$admin" describe "$server" DEMO
