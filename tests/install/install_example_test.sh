#!/usr/bin/env bash
# install_example_test.sh BUILD WORK CONSUMER [cmake arguments of the consumer build...]
#
# Installs BUILD into WORK/stage and moves it to WORK/prefix (the installed tree must not
# depend on where it was installed); builds CONSUMER (the example, every installed header,
# a program on the pkg-config file) against it; sets up a server with the installed
# kvodb-admin and a connection with the installed velmora; runs the example. Nothing of
# the build tree is used after the install: no KVODBCLI, no LD_LIBRARY_PATH.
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
expect "customers by name and city" 0 "1${tab}Kovacs Anna${tab}Budapest
2${tab}Szabo Peter${tab}Debrecen
3${tab}Nagy Eva${tab}Szeged
4${tab}Toth Gabor${tab}Budapest
5${tab}Kovacs Anna${tab}Pecs" -- "$list" Demo DEMO customer custid name city <<<"demo-pw"
expect "orders, field names in any case" 0 "1001${tab}O
1002${tab}S
1003${tab}S
1004${tab}O" -- "$list" demo demo ORDERS OrderId status <<<"demo-pw"
expect "wrong password" 1 "list-records: Nem megfelelő jelszó!" -- "$list" Demo DEMO customer custid <<<"not-it"
expect "unknown connection" 1 "list-records: no connection named Nowhere" -- "$list" Nowhere DEMO customer custid <<<"demo-pw"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; files kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "installed tree, example and server work together"
