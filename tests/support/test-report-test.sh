#!/usr/bin/env bash
# The test command's last lines (test-report.sh) on a real ctest run of a few fixture entries: one
# whose wrapper skips (exit 77), one whose GoogleTest case skips after more output than ctest keeps
# of a passing entry by default, one that fails, and one that passes. ctest calls the first two
# passed ("100% tests passed" when nothing fails); the report must name them, with their reasons,
# fail with CI set unless TRELON_ALLOW_SKIP allows them, and list every failure together.
#   bash test-report-test.sh CTEST SUPPORT_TESTS
set -uo pipefail
set -f  # the allowed names below are patterns for the report, not for this shell
here=$(cd "$(dirname "$0")" && pwd)
ctest=$1 support_tests=$(realpath "$2")
work=$(mktemp -d /tmp/trelon-report-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "test-report: $*" >&2
  status=1
}

# A fixture run: CTestTestfile.cmake in $1 with the entries given, run as scripts/test runs ctest.
run_ctest() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  printf '%s\n' "$@" >"$dir/CTestTestfile.cmake"
  local code=0
  "$ctest" --test-dir "$dir" --output-on-failure --output-junit "$dir/junit.xml" \
    --test-output-size-passed 33554432 >"$dir/ctest.log" 2>&1 || code=$?
  echo "$code"
}
skipping='add_test(program.skipper bash -c "echo starting; echo \"skipped: needs a network namespace of its own\" >&2; exit 77")
set_tests_properties(program.skipper PROPERTIES SKIP_RETURN_CODE 77)'
case_skipping="add_test(suite.cases bash -c \"seq 1 2000; exec '$support_tests' --gtest_also_run_disabled_tests --gtest_filter=ReportFixture.*\")"
passing='add_test(suite.passes true)'
failing='add_test(suite.fails bash -c "echo broken; exit 3")'

skipped_code=$(run_ctest skipped "$skipping" "$case_skipping" "$passing")
[ "$skipped_code" = 0 ] || fail "ctest itself should take skips for passes (exit $skipped_code)"
failed_code=$(run_ctest failed "$failing" "$passing")
clean_code=$(run_ctest clean "$passing")

# Each row: name | environment | report arguments | expected exit | lines the output must hold
# (separated by ';'; a line starting with '$' must be the last one).
cases=(
  "skip without CI warns at the end|CI=|--ctest $skipped_code $work/skipped/junit.xml|0|test: skipped: entry program.skipper: needs a network namespace of its own;test: skipped: case ReportFixture.DISABLED_Skips of entry suite.cases: no such thing here;\$test: passed, 2 skipped;test: warning: 2 skipped that TRELON_ALLOW_SKIP does not allow: program.skipper ReportFixture.DISABLED_Skips"
  "skip with CI fails|CI=true|--ctest $skipped_code $work/skipped/junit.xml|1|test: FAILED: CI is set and 2 skipped that TRELON_ALLOW_SKIP does not allow: program.skipper ReportFixture.DISABLED_Skips;\$test: failed: 1 failure(s) and 2 skipped, listed above"
  "skips allowed by name and pattern|CI=true TRELON_ALLOW_SKIP=program.skipper,ReportFixture.*|--ctest $skipped_code $work/skipped/junit.xml|0|\$test: passed, 2 skipped"
  "a case allowed by its entry's name|CI=true TRELON_ALLOW_SKIP=program.*,suite.cases|--ctest $skipped_code $work/skipped/junit.xml|0|\$test: passed, 2 skipped"
  "one allowed, one not|CI=true TRELON_ALLOW_SKIP=program.skipper|--ctest $skipped_code $work/skipped/junit.xml|1|test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: ReportFixture.DISABLED_Skips"
  "failures in one place|CI=true|--ctest $failed_code $work/failed/junit.xml --ctest $skipped_code $work/skipped/junit.xml --failed the_page --failed the_fuzz_run|1|test: FAILED: the_page;test: FAILED: the_fuzz_run;test: FAILED: ctest entry suite.fails;test: skipped: entry program.skipper: needs a network namespace of its own;\$test: failed: 4 failure(s) and 2 skipped, listed above"
  "a ctest that failed without a failed entry|CI=true|--ctest 8 $work/clean/junit.xml|1|test: FAILED: ctest exited 8 without a failed entry"
  "a ctest that wrote no record|CI=true|--ctest 0 $work/nowhere.xml|1|test: FAILED: ctest (exit 0) left no record in $work/nowhere.xml"
  "a ctest that did not finish|CI=true|--ctest unfinished $work/clean/junit.xml|1|test: FAILED: a ctest did not finish ($work/clean/junit.xml)"
  "everything ran|CI=true|--ctest $clean_code $work/clean/junit.xml|0|\$test: passed, 0 skipped"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name environment arguments expected wanted <<<"$row"
  # shellcheck disable=SC2086  # the environment and the arguments are word lists
  output=$(env -u CI -u TRELON_ALLOW_SKIP $environment bash "$here/test-report.sh" $arguments 2>&1)
  code=$?
  [ "$code" = "$expected" ] || fail "$name: exit $code, not $expected:"$'\n'"$output"
  IFS=';' read -ra lines <<<"$wanted"
  for line in "${lines[@]}"; do
    if [ "${line:0:1}" = '$' ]; then
      [ "$(tail -n 1 <<<"$output")" = "${line:1}" ] || fail "$name: the last line is not '${line:1}':"$'\n'"$output"
    else
      grep -qF -- "$line" <<<"$output" || fail "$name: no line '$line':"$'\n'"$output"
    fi
  done
done
exit "$status"
