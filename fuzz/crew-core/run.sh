#!/usr/bin/env bash
# Builds the crew-core fuzz targets with clang (ASan + UBSan) and runs each one briefly against its
# seed corpus. Any crash, leak or sanitizer report fails the run and leaves the input in
# $BUILD/fuzz-artifacts. Run longer by hand with FUZZ_SECONDS=600 bash fuzz/crew-core/run.sh.
# With FUZZ_RECORD set, each target that ran adds a line "<target> <inputs run>" to that file (the
# test command's report reads it: a target missing there, or with no input run, did not run).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-10}
HERE=fuzz/crew-core

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DTRELON_FUZZ=ON -DTRELON_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "${FUZZ_JOBS:-3}" \
  --target crew_core_packet_fuzz crew_core_profile_fuzz crew_core_expr_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$BUILD/fuzz-artifacts"

run() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  # New inputs go to the scratch folder (the first one), so the committed seeds stay as they are.
  if ! "$BUILD/$HERE/crew_core_${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/${name}-" \
      "$work/$name" "$@" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: crew_core_${name}_fuzz failed; the input is in $BUILD/fuzz-artifacts" >&2
    exit 1
  fi
  local runs
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || true)
  echo "fuzz: crew_core_${name}_fuzz ok (${runs:-no} runs)"
  if [ -n "${FUZZ_RECORD:-}" ]; then echo "crew_core_${name}_fuzz ${runs:-none}" >>"$FUZZ_RECORD"; fi
}

run packet "$HERE/corpus/packet"
run profile "$HERE/corpus/profile" crew-core/profiles
run expr "$HERE/corpus/expr"
