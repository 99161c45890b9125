#!/usr/bin/env bash
# install_example_test.sh BUILD WORK CONSUMER [cmake arguments of the consumer build...]
#
# Installs BUILD into WORK/stage and moves it to WORK/prefix (the installed tree must not
# depend on where it was installed); builds CONSUMER (the example, every installed header,
# a program on the pkg-config file) against it; sets up a server with the installed
# kvodb-admin and a connection with the installed velmora; runs the example. Nothing of
# the build tree is used after the install: no KVODBCLI, no LD_LIBRARY_PATH.
#
# Then the same example runs once more on a PostgreSQL server, the connection's server
# changed to pg:SERVICE and nothing else: a fresh database of the test cluster whose socket
# folder is in $KVO_TEST_PG_HOST (started by the ctest fixture kvo_pg_cluster), reached
# through a connection service file of the test's own. Without a cluster (the variable
# unset, or the fixture left the reason in the folder's file "unavailable") that part is
# skipped with the reason printed; the folder server's part still decides the result.
set -euo pipefail
build=$1 work=$2 consumer=$3
shift 3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect NAME EXPECTED-STATUS EXPECTED-OUTPUT -- COMMAND...: stdout+stderr compared whole
expect() {
  local name=$1 status=$2 want=$3
  shift 4
  local got rc=0
  got=$("$@" 2>&1) || rc=$?
  if [ "$rc" != "$status" ]; then
    fail "$name: exit status $rc, expected $status"$'\n'"$got"
  elif [ "$got" != "$want" ]; then
    fail "$name: printed"$'\n'"$got"$'\n'"expected"$'\n'"$want"
  fi
}

rm -rf "$work"
mkdir -p "$work"
unset KVODBCLI LD_LIBRARY_PATH KVO_REGISTRY

cmake --install "$build" --prefix "$work/stage" >"$work/install.log"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
libdir=$(dirname "$(find "$prefix" -name libkvodbcli.so)")

# ---- the installed programs
expect "velmora --version" 0 "velmora $(sed -n 's/^project(Velmora VERSION \([0-9.]*\).*/\1/p' "$consumer/../../../CMakeLists.txt")" \
  -- "$prefix/bin/velmora" --version
# KVO_PROGRAMS: the programs this build makes (the editor only with Qt).
for program in ${KVO_PROGRAMS:-velmora velmora-editor kvodb-admin}; do
  [ -x "$prefix/bin/$program" ] || { fail "$program is not installed"; continue; }
  # The entry table finds libkvodbcli.so through the run path, relative to bin/.
  runpath=$(readelf -d "$prefix/bin/$program" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
  [ "$(cd "$prefix/bin" && cd "${runpath#\$ORIGIN/}" 2>/dev/null && pwd)" = "$libdir" ] \
    || fail "$program: run path '$runpath' does not lead to $libdir"
  if [ "${KVO_WITH_MAN:-0}" = 1 ]; then
    page=$prefix/share/man/man1/$program.1.gz
    zcat "$page" 2>/dev/null | grep -q "^$program \\\\- " || fail "$program: no manual page at $page"
  fi
done
if [ -x "$prefix/bin/velmora-editor" ]; then
  [ -f "$prefix/share/applications/velmora-editor.desktop" ] || fail "velmora-editor has no desktop entry"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/velmora-editor.svg" ] || fail "velmora-editor has no icon"
fi

# ---- the consumer project, against the installed tree only
cmake -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the consumer project does not configure"; exit 1; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the consumer project does not build"; exit 1; }
expect "pkg-config program" 0 "loaded=1 login=1" -- "$work/consumer/pc_program"

# ---- a server with the demo database and its user, a stored connection
export KVODB_ROOT=$work/servers KVODB_SCRAMBLER_KEY=27182818 KVODB_ADMIN=$prefix/bin/kvodb-admin
"$prefix/share/velmora/examples/create-demo.sh" demo demo <<<"demo-pw" >"$work/server.log" 2>&1 \
  || { cat "$work/server.log" >&2; fail "create-demo.sh failed"; exit 1; }
hive=$work/hklm.reg
"$prefix/bin/velmora" --registry "$hive" set Demo --server demo --service DEMO --user demo >/dev/null \
  || { fail "velmora set failed"; exit 1; }

# ---- the example
export KVO_REGISTRY=$hive
list=$work/consumer/example/list-records
tab=$'\t'
# run_example WHERE: the example's runs on the connection Demo as it now stands.
run_example() {
  local where=$1
  expect "$where: customers by name and city" 0 "1${tab}Kovacs Anna${tab}Budapest
2${tab}Szabo Peter${tab}Debrecen
3${tab}Nagy Eva${tab}Szeged
4${tab}Toth Gabor${tab}Budapest
5${tab}Kovacs Anna${tab}Pecs" -- "$list" Demo DEMO customer custid name city <<<"demo-pw"
  expect "$where: orders, field names in any case" 0 "1001${tab}O
1002${tab}S
1003${tab}S
1004${tab}O" -- "$list" demo demo ORDERS OrderId status <<<"demo-pw"
  expect "$where: wrong password" 1 "list-records: Nem megfelelő jelszó!" -- "$list" Demo DEMO customer custid <<<"not-it"
  expect "$where: unknown connection" 1 "list-records: no connection named Nowhere" -- "$list" Nowhere DEMO customer custid <<<"demo-pw"
}
run_example "server folder"

# ---- the same example on PostgreSQL: only the connection's server changes
# The folder of the PostgreSQL client programs, looked for as the test cluster's programs are.
pg_bindir() {
  local dir
  if [ -n "${KVO_PG_BINDIR:-}" ]; then
    [ -x "$KVO_PG_BINDIR/psql" ] && echo "$KVO_PG_BINDIR"
    return
  fi
  for dir in "$(pg_config --bindir 2>/dev/null)" $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
    [ -n "$dir" ] && [ -x "$dir/psql" ] && { echo "$dir"; return; }
  done
}
pg_skip=""
pg_host=${KVO_TEST_PG_HOST:-}
if [ -z "$pg_host" ]; then
  pg_skip="KVO_TEST_PG_HOST is not set (run under ctest, whose fixture kvo_pg_cluster starts a cluster)"
elif [ -f "$pg_host/unavailable" ]; then
  pg_skip=$(cat "$pg_host/unavailable")
elif ! pg_bin=$(pg_bindir) || [ -z "$pg_bin" ]; then
  pg_skip="no PostgreSQL client programs (psql) found"
fi
if [ -n "$pg_skip" ]; then
  echo "SKIPPED the PostgreSQL part: $pg_skip"
else
  pg_db=kvo_install_$$
  pg_service=kvo-install
  # Superuser over the cluster's socket, trust authentication.
  pg_admin() { "$pg_bin/psql" -h "$pg_host" -p 5432 -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
  pg_admin -c "DROP DATABASE IF EXISTS $pg_db" -c "CREATE DATABASE $pg_db" >"$work/pg.log" 2>&1 \
    || { cat "$work/pg.log" >&2; fail "cannot create the PostgreSQL database $pg_db"; exit 1; }
  trap 'pg_admin -c "DROP DATABASE IF EXISTS $pg_db WITH (FORCE)" >/dev/null 2>&1 || true' EXIT
  cat >"$work/pg_service.conf" <<SERVICE
# the test's own connection service
[$pg_service]
host=$pg_host
port=5432
dbname=$pg_db
user=postgres
SERVICE
  export PGSERVICEFILE=$work/pg_service.conf
  "$prefix/share/velmora/examples/create-demo.sh" "pg:$pg_service" demo <<<"demo-pw" >"$work/pg-server.log" 2>&1 \
    || { cat "$work/pg-server.log" >&2; fail "create-demo.sh on pg:$pg_service failed"; exit 1; }
  # The engine's schemas are in that database now, not in a folder.
  schemas=$(pg_admin -d "$pg_db" -c "SELECT string_agg(nspname, ' ' ORDER BY nspname) FROM pg_namespace WHERE nspname IN ('SYSDB', 'DEMO')")
  [ "$schemas" = "DEMO SYSDB" ] || fail "the PostgreSQL database holds schemas '$schemas', expected 'DEMO SYSDB'"
  [ ! -e "$KVODB_ROOT/pg:$pg_service" ] || fail "init pg:$pg_service made a folder"
  "$prefix/bin/velmora" --registry "$hive" set Demo --server "pg:$pg_service" >/dev/null \
    || { fail "velmora set --server pg:$pg_service failed"; exit 1; }
  stored=$("$prefix/bin/velmora" --registry "$hive" show Demo --json)
  [[ "$stored" == *"\"pg:$pg_service\""* && "$stored" == *'"DEMO"'* ]] \
    || fail "the connection Demo reads $stored"
  # The folder server is moved away first, so that a run still reaching it fails.
  mv "$KVODB_ROOT/demo" "$KVODB_ROOT/demo.moved"
  run_example "PostgreSQL"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; files kept in $work" >&2
  exit 1
fi
rm -rf "$work"
if [ -n "$pg_skip" ]; then
  echo "installed tree, example and server work together (server folder; PostgreSQL part skipped)"
else
  echo "installed tree, example and server work together (server folder, PostgreSQL)"
fi
