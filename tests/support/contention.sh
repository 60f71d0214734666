#!/usr/bin/env bash
# Runs GoogleTest cases over and over in several processes that share a few cores, and counts the
# runs that failed. A test that races with a thread of the code under test (say, moves an injected
# clock before that thread has read it) passes nearly always on an idle machine; crowding the cores
# stretches the windows a thread can be preempted in, so such a race shows in a few hundred runs.
#
#   bash tests/support/contention.sh [--cores LIST] [--procs N] [--repeat N] [--in DIR] BINARY GTEST_ARGS...
#
# --cores: the CPU list given to taskset (default 0,1); --procs: processes at once (default 8);
# --repeat: runs of the selected cases in each process (default 25); --in: the folder every process
# runs in, for suites that find their data from where ctest runs them (their binary's folder;
# default: a folder of its own for each process). Prints one line per process and a total; exits 1
# when any run failed. The failing runs' output stays in the folder it names.
set -euo pipefail

cores=0,1 procs=8 repeat=25 in=''
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --in) in=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: contention.sh [--cores LIST] [--procs N] [--repeat N] [--in DIR] BINARY GTEST_ARGS..." >&2; exit 2; }
binary=$(realpath "$1")
shift

out=$(mktemp -d /tmp/trelon-contention.XXXXXX)
pids=()
for ((p = 0; p < procs; p++)); do
  # Each process its own folder: the test programs keep their scratch files beside them.
  mkdir -p "$out/$p"
  (cd "${in:-$out/$p}" && taskset -c "$cores" "$binary" "$@" --gtest_repeat="$repeat" >"$out/$p/log" 2>&1) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

runs=0 failed=0
for ((p = 0; p < procs; p++)); do
  # Every repetition ends with "[==========] N tests ... ran." and, when a case failed, "[  FAILED  ]
  # N tests, listed below"; a crash ends the process early, so its missing repetitions count too.
  ran_here=$(grep -c '^\[==========\] .* ran\.' "$out/$p/log" || true)
  failed_reps=$(grep -c '^\[  FAILED  \] .*listed below' "$out/$p/log" || true)
  failed_here=$((repeat - ran_here + failed_reps))
  passed_here=$((repeat - failed_here))
  echo "contention: process $p: $passed_here of $repeat runs passed"
  runs=$((runs + repeat))
  failed=$((failed + failed_here))
done
echo "contention: $failed of $runs runs failed ($procs processes on cores $cores; logs in $out)"
if [ "$failed" = 0 ]; then
  rm -rf "$out"
  exit 0
fi
exit 1
