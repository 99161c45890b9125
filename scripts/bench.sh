#!/usr/bin/env bash
# Builds the benchmarks in Release (in build-bench/, or $KVO_BENCH_DIR) and prints one table
# of every speed ratio: each of our paths against its reference measured in the same run,
# with the target and whether it holds, and the absolute figures beside them. Figures are
# medians of $KVO_BENCH_REPETITIONS runs (default 3) in CPU time of the benchmark thread.
# Exit status 0 when every target holds, 1 when one does not, 2 when a benchmark failed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${KVO_BENCH_DIR:-build-bench}
jobs=${KVO_JOBS:-2}
reps=${KVO_BENCH_REPETITIONS:-3}
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$dir" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DKVO_BUILD_BENCH=ON -DKVO_WITH_QT=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target kvodbcli_bench RdmTable_bench DbStruct_bench Registry_bench \
  RecordStore_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() { # program filter
  "$dir/bench/$1" --benchmark_filter="$2" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >>"$out/all.csv"
}
echo "Running the benchmarks ($reps repetitions each)..." >&2
run kvodbcli_bench '^(Kvodb|Raw)'
run RdmTable_bench 'TableWalk|EntryWalk'
run DbStruct_bench 'BM_FindEveryField|BM_HashMapReference'
run Registry_bench 'BM_ListAndReadConnections|BM_ParseConnectionsReference'

# Information, no target: the record stores' walk of 100,000 records (RecordStore_bench),
# records per second and the time of one navigation call, in real time (the PostgreSQL
# store's work is mostly its server's). Without the PostgreSQL server programs its rows
# show the reason instead.
"$dir/bench/RecordStore_bench" --benchmark_filter=StoreWalk --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$out/stores.csv" || true
info=$(cat <<'ROWS'
SQLite store walk, identifier order|StoreWalk/store:0/key:-1/tx:0/real_time
SQLite store walk, text key|StoreWalk/store:0/key:1/tx:0/real_time
SQLite store walk, text key, in a transaction|StoreWalk/store:0/key:1/tx:1/real_time
PostgreSQL store walk, identifier order|StoreWalk/store:1/key:-1/tx:0/real_time
PostgreSQL store walk, text key|StoreWalk/store:1/key:1/tx:0/real_time
PostgreSQL store walk, identifier order, in a transaction|StoreWalk/store:1/key:-1/tx:1/real_time
PostgreSQL store walk, text key, in a transaction|StoreWalk/store:1/key:1/tx:1/real_time
ROWS
)
awk -F, -v rows="$info" '
  NR == 1 { for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i } next }
  {
    name = $1; gsub(/"/, "", name)
    if (name ~ /_median$/) {
      sub(/_median$/, "", name); items[name] = $col["items_per_second"]; move[name] = $col["time_per_move"]
    } else if ($col["error_occurred"] == "true") {
      why = $col["error_message"]; gsub(/"/, "", why); err[name] = why
    }
  }
  END {
    n = split(rows, r, "\n")
    printf "%-58s %14s %14s\n", "information (no target)", "records/s", "per move"
    for (i = 1; i <= n; ++i) {
      split(r[i], f, "|")
      if (f[2] in items)
        printf "%-58s %14.0f %11.2f us\n", f[1], items[f[2]], move[f[2]] * 1e6
      else
        printf "%-58s %14s %14s  %s\n", f[1], "-", "-", (f[2] in err) ? err[f[2]] : "not run"
    }
    print ""
  }' "$out/stores.csv"

# Information, no target: the entries' benchmarks of kvodbcli_bench on a server on
# PostgreSQL (a throw-away cluster on this machine, over its local socket) beside the same
# on SQLite, and the round trip of one trivial query on that socket. Rates in real time
# (the PostgreSQL server's work is not in the benchmark thread's CPU time); the SQLite
# rates are taken from the run above and turned into real time.
"$dir/bench/kvodbcli_bench" --benchmark_filter='^Pg' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$out/pg.csv" || true
pgrows=$(cat <<'ROWS'
walk, identifier order, forward|KvodbWalk/0/0|PgKvodbWalk/0/0/1/real_time|in a transaction
walk, identifier order, backward|KvodbWalk/0/1|PgKvodbWalk/0/1/1/real_time|in a transaction
walk, text key, forward|KvodbWalk/1/0|PgKvodbWalk/1/0/1/real_time|in a transaction
walk, text key, backward|KvodbWalk/1/1|PgKvodbWalk/1/1/1/real_time|in a transaction
walk, identifier order, forward|KvodbWalk/0/0|PgKvodbWalk/0/0/0/iterations:1/real_time|outside
FindRec by unique key|KvodbFindRec|PgKvodbFindRec/real_time|outside
NewRec in one transaction|KvodbNewRec/iterations:3|PgKvodbNewRec/iterations:3/real_time|in a transaction
GetAllRec|KvodbGetAllRec|PgKvodbGetAllRec/real_time|per record
ROWS
)
awk -F, -v rows="$pgrows" '
  FNR == 1 { for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i } next }
  {
    name = $1; gsub(/"/, "", name)
    if (name ~ /_median$/) {
      sub(/_median$/, "", name)
      rate[name] = $col["items_per_second"]
      # A CPU-time rate turned into a real-time one.
      if (name !~ /\/real_time$/ && $col["real_time"] > 0) rate[name] *= $col["cpu_time"] / $col["real_time"]
    } else if ($col["error_occurred"] == "true") {
      why = $col["error_message"]; gsub(/"/, "", why); err[name] = why
    }
  }
  END {
    n = split(rows, r, "\n")
    printf "%-58s %12s %12s %8s %12s\n", "information (no target): SQLite / PostgreSQL server", "SQLite/s", "PostgreSQL/s", "ratio", "PG per call"
    for (i = 1; i <= n; ++i) {
      split(r[i], f, "|")
      title = f[1] ", " f[4]
      if ((f[2] in rate) && (f[3] in rate) && rate[f[3]] > 0)
        printf "%-58s %12.0f %12.0f %8.3f %9.2f us\n", title, rate[f[2]], rate[f[3]], rate[f[3]] / rate[f[2]], 1e6 / rate[f[3]]
      else
        printf "%-58s %12s %12s %8s %12s  %s\n", title, "-", "-", "-", "-", (f[3] in err) ? err[f[3]] : "not run"
    }
    rt = "PgRoundTrip/real_time"
    if (rt in rate)
      printf "%-58s %12s %12.0f %8s %9.2f us\n", "round trip: one SELECT 1 on the local socket", "", rate[rt], "", 1e6 / rate[rt]
    else
      printf "%-58s %12s %12s %8s %12s  %s\n", "round trip: one SELECT 1 on the local socket", "", "-", "", "-", (rt in err) ? err[rt] : "not run"
    print "The cursor reads ahead a batch of records (up to 1,024 a query) inside the handler'"'"'s"
    print "transaction; outside one every move is one query, i.e. one round trip: on a remote"
    print "server that is the network'"'"'s (e.g. 0.5 ms a move on a LAN, 2,000 moves a second at most)."
    print ""
  }' "$out/all.csv" "$out/pg.csv"

# Rows: title | ours | reference | kind (rate: ours/reference at least the target; time:
# ours/reference at most the target) | target
rows=$(cat <<'EOF'
walk, identifier order, forward|KvodbWalk/0/0|RawWalk/0/0|rate|0.5
walk, identifier order, backward|KvodbWalk/0/1|RawWalk/0/1|rate|0.5
walk, text key, forward|KvodbWalk/1/0|RawWalk/1/0|rate|0.5
walk, text key, backward|KvodbWalk/1/1|RawWalk/1/1|rate|0.5
FindRec by unique key|KvodbFindRec|RawLookup|rate|0.7
NewRec in one transaction|KvodbNewRec/iterations:3|RawInsert/iterations:3|rate|0.8
GetAllRec|KvodbGetAllRec|RawSelect|rate|0.9
table object walk, 3 field texts a record|TableWalk|EntryWalk|rate|0.5
dictionary: 6,000 name lookups|BM_FindEveryField|BM_HashMapReference|time|3
hive: list and read 1,000 connections|BM_ListAndReadConnections|BM_ParseConnectionsReference|time|2
EOF
)

awk -F, -v rows="$rows" '
  # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    cpu[name] = $4; unit[name] = $5; items[name] = $7
  }
  $9 == "true" { failed = 1 }
  END {
    n = split(rows, r, "\n")
    printf "%-40s %16s %16s %8s %8s %5s\n", "ratio", "ours", "reference", "ratio", "target", "held"
    bad = 0
    for (i = 1; i <= n; ++i) {
      split(r[i], f, "|")
      ours = f[2]; ref = f[3]
      if (!(ours in cpu) || !(ref in cpu)) {
        printf "%-40s %16s %16s %8s %8s %5s\n", f[1], "-", "-", "-", f[5], "n/a"; bad = 2; continue
      }
      if (f[4] == "rate") {
        ratio = items[ours] / items[ref]
        a = sprintf("%.0f/s", items[ours]); b = sprintf("%.0f/s", items[ref])
        held = ratio >= f[5]; target = ">= " f[5]
      } else {
        ratio = cpu[ours] / cpu[ref]
        a = sprintf("%.3f %s", cpu[ours], unit[ours]); b = sprintf("%.3f %s", cpu[ref], unit[ref])
        held = ratio <= f[5]; target = "<= " f[5]
      }
      if (!held && bad == 0) bad = 1
      printf "%-40s %16s %16s %8.2f %8s %5s\n", f[1], a, b, ratio, target, held ? "yes" : "no"
    }
    if (failed) bad = 2
    exit bad
  }' "$out/all.csv"
