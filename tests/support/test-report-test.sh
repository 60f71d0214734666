#!/usr/bin/env bash
# The test command's last lines (test-report.sh) on real ctest runs of a few fixture entries and on
# small fixture records of the other stages. The ctest runs: one entry whose wrapper skips (exit
# 77), one whose GoogleTest case skips after more output than ctest keeps of a passing entry by
# default, one that fails, one whose filter matches no case, and one that passes; then fixture build
# folders run as scripts/test runs them (the replay label in a ctest of its own), one of them with
# an entry that neither of its ctests selects. ctest calls skips passed ("100% tests passed" when
# nothing fails); the report must name them, with their reasons, fail with CI set unless
# TRELON_ALLOW_SKIP allows them, list every failure together with why, and not be green on what did
# not run: page tests skipped or to do, page test files or runs with no test, DISABLED_ GoogleTest
# cases, ctests that selected nothing and fuzz targets that ran no input.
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

nomatch="add_test(suite.nomatch [==[$support_tests]==] --gtest_filter=NoSuchSuite.*)"

skipped_code=$(run_ctest skipped "$skipping" "$case_skipping" "$passing")
[ "$skipped_code" = 0 ] || fail "ctest itself should take skips for passes (exit $skipped_code)"
failed_code=$(run_ctest failed "$failing" "$passing")
nomatch_code=$(run_ctest nomatch "$nomatch" "$passing")
clean_code=$(run_ctest clean "$passing")

# A fixture build folder $1: the entries $2 and a subfolder program (tests/program's place) with
# the entries $3, run by scripts/test's two ctests (the second selecting the label $4) and listed
# by ctest -N. Prints the report's arguments for them.
build_folder() {
  local dir=$work/$1 label=$4 main=0 replay=0
  mkdir -p "$dir/program"
  printf '%s\n' "$2" 'subdirs(program)' >"$dir/CTestTestfile.cmake"
  printf '%s\n' "$3" >"$dir/program/CTestTestfile.cmake"
  "$ctest" -N --test-dir "$dir" >"$dir/list" 2>&1
  "$ctest" --test-dir "$dir" --no-tests=error -LE replay --output-junit "$dir/main.xml" \
    >"$dir/main.log" 2>&1 || main=$?
  "$ctest" --test-dir "$dir/program" --no-tests=error -L "$label" --output-junit "$dir/replay.xml" \
    >"$dir/replay.log" 2>&1 || replay=$?
  echo "--ctest $main $dir/main.xml --ctest $replay $dir/replay.xml --ctest-list $dir/list"
}
replays='add_test(program.replays true)
set_tests_properties(program.replays PROPERTIES LABELS replay)'
stray='add_test(suite.stray true)
set_tests_properties(suite.stray PROPERTIES LABELS replay)'
built=$(build_folder built "$passing" "$replays" replay)
stray_label=$(build_folder stray "$passing"$'\n'"$stray" "$replays" replay)
label_typo=$(build_folder typo "$passing" "$replays" replai)
no_tests=$(build_folder none '' '' replay)

# The page's records, as Vitest's JSON reporter and node --test's TAP reporter write them.
fx=$work/records
mkdir -p "$fx"
# A Vitest record: each argument a test file, "path=status:title,status:title..."; a title
# "group>case" is a case in a describe block.
unit_record() {
  local out=$fx/$1 file tests test sep='' tsep group title
  shift
  {
    printf '{"numTotalTests":0,"success":true,"testResults":['
    for file in "$@"; do
      tests=${file#*=} tsep=''
      printf '%s{"name":"%s","status":"passed","message":"","assertionResults":[' "$sep" "$work/here/ui/${file%%=*}"
      IFS=',' read -ra cases <<<"$tests"
      for test in "${cases[@]}"; do
        title=${test#*:} group=''
        [[ $title == *'>'* ]] && group="\"${title%%>*}\"" title=${title#*>}
        printf '%s{"ancestorTitles":[%s],"fullName":"%s","status":"%s","title":"%s","failureMessages":[],"meta":{}}' \
          "$tsep" "$group" "$title" "${test%%:*}" "$title"
        tsep=,
      done
      printf ']}'
      sep=,
    done
    printf ']}\n'
  } >"$out"
  echo "$out"
}
unit_ran=$(unit_record unit-ran.json 'src/a.test.ts=passed:adds,passed:group>subtracts' 'src/b.test.ts=passed:draws')
unit_skip=$(unit_record unit-skip.json 'src/a.test.ts=passed:adds,skipped:rounds')
unit_describe_skip=$(unit_record unit-describe-skip.json 'src/a.test.ts=passed:adds,skipped:rounding>up,skipped:rounding>down')
unit_todo=$(unit_record unit-todo.json 'src/a.test.ts=passed:adds,todo:divides')
unit_file_skipped=$(unit_record unit-file-skipped.json 'src/a.test.ts=passed:adds' 'src/b.test.ts=skipped:draws')
unit_none=$(unit_record unit-none.json)
# node's TAP: "# Subtest:" names a test before its line; a file with no test is a test named by
# its path; the counts end it.
tap_record() {
  printf 'TAP version 13\n%s\n1..%s\n# tests %s\n# suites 0\n# pass %s\n# fail 0\n' "$2" "$3" "$3" "$3" >"$fx/$1"
  echo "$fx/$1"
}
point() { printf '%s# Subtest: %s\n%sok %s - %s%s\n%s  ---\n%s  duration_ms: 1.5\n%s  ...\n' "$1" "$3" "$1" "$2" "$3" "${4:+ # $4}" "$1" "$1" "$1"; }
e2e_ran=$(tap_record e2e-ran.tap "# Subtest: every control within reach
$(point '    ' 1 'at 1280x800')
    1..1
ok 1 - every control within reach
$(point '' 2 'the sign-in screen renders')" 2)
e2e_skip=$(tap_record e2e-skip.tap "$(point '' 1 'the sign-in screen renders')
$(point '' 2 'the map draws' 'SKIP')" 2)
e2e_todo=$(tap_record e2e-todo.tap "$(point '' 1 'the sign-in screen renders')
$(point '' 2 'the finder copies a line' 'TODO')" 2)
e2e_empty_file=$(tap_record e2e-empty-file.tap "$(point '' 1 'the sign-in screen renders')
$(point '' 2 "$work/here/ui/e2e/reach.test.mjs")" 2)
e2e_none=$(tap_record e2e-none.tap '' 0)

# GoogleTest sources: one case a parent starts (allowed by the list), and a case or a whole suite
# disabled besides it.
mkdir -p "$work/gtest/clean" "$work/gtest/case" "$work/gtest/suite"
child='TEST(Parent, DISABLED_Child) { run_by_parent(); }'
printf '%s\n' 'TEST(Parent, StartsTheChild) {}' "$child" >"$work/gtest/clean/parent_test.cpp"
cp "$work/gtest/clean/parent_test.cpp" "$work/gtest/case/" && cp "$work/gtest/clean/parent_test.cpp" "$work/gtest/suite/"
printf '%s\n' 'TEST_F(Flight, Lands) {}' 'TEST_F(Flight, DISABLED_Diverts) {}' >"$work/gtest/case/flight_test.cpp"
printf '%s\n' 'TEST_F(DISABLED_Flight,' '       Lands) {}' 'TEST_F(DISABLED_Flight, Diverts) {}' >"$work/gtest/suite/flight_test.cpp"
printf '%s\n' '# Disabled on purpose.' 'Parent.DISABLED_Child  started by Parent.StartsTheChild' >"$work/gtest/allowed"
printf '%s\n' 'Parent.DISABLED_Child  started by its parent' 'Gone.DISABLED_Away  renamed since' >"$work/gtest/stale"

# The fuzz run's record: a line per target that ran.
printf '%s\n' 'crew_core_packet_fuzz 5000' 'crew_core_expr_fuzz 4000' >"$fx/fuzz-ran"
printf '%s\n' 'crew_core_packet_fuzz 5000' >"$fx/fuzz-short"
printf '%s\n' 'crew_core_packet_fuzz 5000' 'crew_core_expr_fuzz none' >"$fx/fuzz-no-count"
printf '%s\n' 'crew_core_packet_fuzz 0' 'crew_core_expr_fuzz 4000' >"$fx/fuzz-zero"
fuzz_targets=crew_core_packet_fuzz,crew_core_expr_fuzz

# ctest's console lines for entries that did not pass.
printf '%s\n' '  3/40 Test  #7: suite.fails ..............................***Timeout 600.07 sec' >"$fx/ctest-timeout.log"

# A full run where everything ran; each row below changes one part of it.
ran="$built --page-unit $unit_ran --page-e2e $e2e_ran --fuzz $fx/fuzz-ran $fuzz_targets --gtest-sources $work/gtest/clean $work/gtest/allowed"

# Each row: name | environment | report arguments | expected exit | lines the output must hold
# (separated by ';'; a line starting with '$' must be the last one).
cases=(
  "skip without CI warns at the end|CI=|--ctest $skipped_code $work/skipped/junit.xml|0|test: skipped: entry program.skipper: needs a network namespace of its own;test: skipped: case ReportFixture.DISABLED_Skips of entry suite.cases: no such thing here;\$test: passed, 2 skipped;test: warning: 2 skipped that TRELON_ALLOW_SKIP does not allow: program.skipper ReportFixture.DISABLED_Skips"
  "skip with CI fails|CI=true|--ctest $skipped_code $work/skipped/junit.xml|1|test: FAILED: CI is set and 2 skipped that TRELON_ALLOW_SKIP does not allow: program.skipper ReportFixture.DISABLED_Skips;\$test: failed: 1 failure(s) and 2 skipped, listed above"
  "skips allowed by name and pattern|CI=true TRELON_ALLOW_SKIP=program.skipper,ReportFixture.*|--ctest $skipped_code $work/skipped/junit.xml|0|\$test: passed, 2 skipped"
  "a case allowed by its entry's name|CI=true TRELON_ALLOW_SKIP=program.*,suite.cases|--ctest $skipped_code $work/skipped/junit.xml|0|\$test: passed, 2 skipped"
  "a pattern matched against names, not files where the report runs|CI=true TRELON_ALLOW_SKIP=program.*,Report*|--ctest $skipped_code $work/skipped/junit.xml|0|\$test: passed, 2 skipped"
  "one allowed, one not|CI=true TRELON_ALLOW_SKIP=program.skipper|--ctest $skipped_code $work/skipped/junit.xml|1|test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: ReportFixture.DISABLED_Skips"
  "failures in one place|CI=true|--ctest $failed_code $work/failed/junit.xml --ctest $skipped_code $work/skipped/junit.xml --failed the_page --failed the_fuzz_run|1|test: FAILED: the_page;test: FAILED: the_fuzz_run;test: FAILED: ctest entry suite.fails;test: skipped: entry program.skipper: needs a network namespace of its own;\$test: failed: 4 failure(s) and 2 skipped, listed above"
  "a failed entry says its filter matched no case|CI=true|--ctest $nomatch_code $work/nomatch/junit.xml|1|test: FAILED: ctest entry suite.nomatch (no test matches the filter 'NoSuchSuite.*')"
  "a failed entry says ctest ended it|CI=true|--ctest $failed_code $work/failed/junit.xml --ctest-log $fx/ctest-timeout.log|1|test: FAILED: ctest entry suite.fails (Timeout)"
  "a ctest that failed without a failed entry|CI=true|--ctest 8 $work/clean/junit.xml|1|test: FAILED: ctest exited 8 without a failed entry"
  "a ctest that wrote no record|CI=true|--ctest 0 $work/nowhere.xml|1|test: FAILED: ctest (exit 0) left no record in $work/nowhere.xml"
  "a ctest that did not finish|CI=true|--ctest unfinished $work/clean/junit.xml|1|test: FAILED: a ctest did not finish ($work/clean/junit.xml)"
  "everything ran|CI=true|--ctest $clean_code $work/clean/junit.xml|0|\$test: passed, 0 skipped"
  "everything ran in every stage|CI=true|$ran|0|test: disabled on purpose, each started by a parent test ($work/gtest/allowed says which): Parent.DISABLED_Child;\$test: passed, 0 skipped"
  "a label that selects no replay entry|CI=true|$label_typo|1|test: FAILED: ctest (exit 8) selected no test: its record $work/typo/replay.xml holds none;test: FAILED: ctest entry program.replays is in no ctest record"
  "a replay entry outside the replay folder|CI=true|$stray_label|1|test: FAILED: ctest entry suite.stray is in no ctest record;\$test: failed: 1 failure(s) and 0 skipped, listed above"
  "a build folder without tests|CI=true|$no_tests|1|test: FAILED: ctest (exit 8) selected no test: its record $work/none/main.xml holds none;test: FAILED: ctest lists no test in the build folder"
  "an entry in two records|CI=true|$built --ctest 0 $work/built/main.xml|1|test: FAILED: ctest entry suite.passes is in 2 ctest records"
  "a page unit test skipped|CI=true|$ran --page-unit $unit_skip|1|test: skipped: page unit test ui/src/a.test.ts: rounds (skipped);test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: page.unit:ui/src/a.test.ts:rounds"
  "a page unit describe block skipped|CI=|$ran --page-unit $unit_describe_skip|0|test: skipped: page unit test ui/src/a.test.ts: rounding > up (skipped);test: skipped: page unit test ui/src/a.test.ts: rounding > down (skipped);\$test: passed, 2 skipped"
  "a page unit test to do|CI=true|$ran --page-unit $unit_todo|1|test: skipped: page unit test ui/src/a.test.ts: divides (todo)"
  "a page unit test file all skipped|CI=true|$ran --page-unit $unit_file_skipped|1|test: skipped: page unit test ui/src/b.test.ts: draws (skipped)"
  "a page unit skip allowed by its file|CI=true TRELON_ALLOW_SKIP=page.unit:ui/src/b.test.ts|$ran --page-unit $unit_file_skipped|0|\$test: passed, 1 skipped"
  "a page unit run with no test|CI=true|$ran --page-unit $unit_none|1|test: skipped: the page's unit-test run ran no test"
  "page unit tests that left no record|CI=true|$ran --page-unit $fx/nowhere.json|1|test: skipped: the page's unit tests left no record"
  "an end-to-end test skipped|CI=true|$ran --page-e2e $e2e_skip|1|test: skipped: end-to-end test the map draws (skip);test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: page.e2e:the map draws"
  "an end-to-end test to do|CI=true|$ran --page-e2e $e2e_todo|1|test: skipped: end-to-end test the finder copies a line (todo)"
  "an end-to-end file with no test|CI=true|$ran --page-e2e $e2e_empty_file|1|test: skipped: end-to-end file ui/e2e/reach.test.mjs holds no test;test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: page.e2e:reach.test.mjs"
  "an end-to-end run with no test|CI=true|$ran --page-e2e $e2e_none|1|test: skipped: the end-to-end run ran no test"
  "end-to-end skips allowed by the stage|CI=true TRELON_ALLOW_SKIP=page.e2e|$ran --page-e2e $e2e_none|0|\$test: passed, 1 skipped"
  "a GoogleTest case disabled|CI=true|$ran --gtest-sources $work/gtest/case $work/gtest/allowed|1|test: skipped: case Flight.DISABLED_Diverts is disabled ($work/gtest/case/flight_test.cpp:2);test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: Flight.DISABLED_Diverts"
  "a GoogleTest suite disabled|CI=true|$ran --gtest-sources $work/gtest/suite $work/gtest/allowed|1|test: skipped: case DISABLED_Flight.Lands is disabled ($work/gtest/suite/flight_test.cpp:1);test: skipped: case DISABLED_Flight.Diverts is disabled"
  "a disabled case with no parent to start it|CI=true|$ran --gtest-sources $work/gtest/clean /dev/null|1|test: skipped: case Parent.DISABLED_Child is disabled"
  "a case on the list that is no longer disabled|CI=true|$ran --gtest-sources $work/gtest/clean $work/gtest/stale|1|test: FAILED: $work/gtest/stale names Gone.DISABLED_Away, which is no disabled case"
  "a fuzz target that did not run|CI=true|$ran --fuzz $fx/fuzz-short $fuzz_targets|1|test: skipped: fuzz target crew_core_expr_fuzz did not run;test: FAILED: CI is set and 1 skipped that TRELON_ALLOW_SKIP does not allow: fuzz.crew_core_expr_fuzz"
  "a fuzz run that ended before its targets|CI=true|$ran --fuzz $fx/nowhere.runs $fuzz_targets|1|test: skipped: fuzz target crew_core_packet_fuzz did not run;test: skipped: fuzz target crew_core_expr_fuzz did not run"
  "a fuzz target that gave no count of runs|CI=true|$ran --fuzz $fx/fuzz-no-count $fuzz_targets|1|test: skipped: fuzz target crew_core_expr_fuzz ran no input (runs: none)"
  "a fuzz target that ran no input|CI=true|$ran --fuzz $fx/fuzz-zero $fuzz_targets|1|test: skipped: fuzz target crew_core_packet_fuzz ran no input (runs: 0)"
)
# The report runs in a folder with a file whose name a pattern above matches: the pattern must still
# be matched against the names.
mkdir -p "$work/here"
touch "$work/here/program.decoy" "$work/here/ReportDecoy"
cd "$work/here" || exit 1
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
