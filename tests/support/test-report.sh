#!/usr/bin/env bash
# The end of the test command: in one place, what failed and what did not run.
#
#   bash tests/support/test-report.sh [--ctest STATUS JUNIT]... [--ctest-log FILE]...
#     [--ctest-list FILE] [--failed WHAT]... [--page-unit JSON] [--page-e2e TAP]
#     [--fuzz RECORD TARGETS] [--gtest-sources DIR ALLOWED]
#
# --ctest: a ctest run's exit status (anything but a number: it did not finish) and the JUnit
# file it wrote (--output-junit, with the output of passing entries kept whole:
# --test-output-size-passed). --ctest-log: a ctest's console output, for why an entry failed
# (a time-out, a crash). --ctest-list: `ctest -N` of the build folder; each entry it lists must be
# in exactly one of the JUnit files. --failed: another stage that failed, in words.
# --page-unit, --page-e2e: the page's Vitest JSON and node --test TAP records
# (test-report-page.mjs reads them). --fuzz: the fuzz run's record (lines "TARGET RUNS", see
# fuzz/crew-core/run.sh) and the targets it must hold, separated by commas. --gtest-sources: the
# folder whose GoogleTest sources are searched for DISABLED_ cases, and the list of those disabled
# on purpose (lines "Suite.Case why"; any other is reported).
#
# Every failed entry is named, with what its output or ctest says of why (the GoogleTest cases that
# failed, a time-out). What did not run is named with the reason: an entry skipped (its
# SKIP_RETURN_CODE, the wrapper's line "skipped: ..."), a GoogleTest case skipped (GTEST_SKIP,
# "[  SKIPPED ] Suite.Case") or disabled (DISABLED_), a page test skipped or to do, a page test
# file or run with no test, a fuzz target that did not run or ran no input. Each passes in its own
# runner, so a machine that cannot run it would stay green without running it. TRELON_ALLOW_SKIP
# names what may not run here (ctest entry names, Suite.Case names, page.unit[:FILE[:TITLE]],
# page.e2e[:TITLE or FILE], fuzz.TARGET; separated by spaces or commas; shell patterns such as
# program.whole_flight.* allowed, matched against names only; an item is also allowed by a broader
# name: a case by its entry's, a page test by its file's or stage's). Anything else that did not
# run fails the run when CI is set and is warned about otherwise. A ctest record with no test, or
# an entry in no record or in two, always fails. Exits non-zero when something failed or such an
# item fails the run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: test-report.sh [--ctest STATUS JUNIT]... [--ctest-log FILE]... [--ctest-list FILE]"
usage+=" [--failed WHAT]... [--page-unit JSON] [--page-e2e TAP] [--fuzz RECORD TARGETS]"
usage+=" [--gtest-sources DIR ALLOWED]"

ctests=()
ctest_logs=()
ctest_list=''
failed_stages=()
page_given=()
fuzz_record='' fuzz_targets='' fuzz_given=0
gtest_sources='' disabled_allowed=''
while [ $# -gt 0 ]; do
  case "$1" in
    --ctest) ctests+=("$2" "$3"); shift 3 ;;
    --ctest-log) ctest_logs+=("$2"); shift 2 ;;
    --ctest-list) ctest_list=$2; shift 2 ;;
    --failed) failed_stages+=("$2"); shift 2 ;;
    --page-unit) page_given+=(unit "$2"); shift 2 ;;
    --page-e2e) page_given+=(e2e "$2"); shift 2 ;;
    --fuzz) fuzz_record=$2 fuzz_targets=$3 fuzz_given=1; shift 3 ;;
    --gtest-sources) gtest_sources=$2 disabled_allowed=$3; shift 3 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

# ctest's JUnit file as lines of tab-separated fields:
#   entry <entry>  (every entry in the file)  |  failed <entry> <why>  |
#   skipped <entry> <reason>  |  case <Suite.Case> <entry> <message>
# ctest writes each <testcase ...> element, its <skipped>/<failure> and the opening of its
# <system-out> on lines of their own; the output, escaped, runs until </system-out>. A failed
# entry's why is ctest's message, else the GoogleTest cases its output names as failed or over time
# ("[  FAILED  ] ...", "[  TIMEOUT ] ...").
read_junit() {
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      gsub(/\t/, " ", s)
      return s
    }
    function attr(line, name,   m) {
      if (match(line, name "=\"[^\"]*\"")) return unescape(substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3))
      return ""
    }
    function finish() {
      if (name == "") return
      print "entry\t" name
      if (status == "fail") {
        print "failed\t" name "\t" (why != "" ? why : failed_cases)
      } else if (status == "notrun" && skip ~ /^SKIP_RETURN_CODE=/) {
        print "skipped\t" name "\t" (reason != "" ? reason : (last != "" ? last : "(no reason given)"))
      } else if (status == "notrun") {
        print "failed\t" name "\tnot run: " skip
      } else if (status == "disabled") {
        print "skipped\t" name "\tdisabled in ctest"
      }
      name = ""
    }
    function note_failed(text) {
      sub(/ \([0-9]+ ms\)$/, "", text)
      if (text ~ /^[0-9]+ tests?, listed below:$/ || index("\n" seen "\n", "\n" text "\n")) return
      seen = seen "\n" text
      failed_cases = failed_cases (failed_cases == "" ? "" : "; ") text
    }
    function output_line(line) {
      line = unescape(line)
      if (line ~ /^skipped: / && reason == "") reason = substr(line, 10)
      if (line ~ /[^ ]/) last = line
      if (line ~ /^\[  FAILED  \] /) note_failed(substr(line, 14))
      if (line ~ /^\[  TIMEOUT \] /) note_failed("time-out: " substr(line, 14))
      if (line ~ /: Skipped$/) { in_skip = 1; message = ""; return }
      if (match(line, /^\[  SKIPPED \] .* \([0-9]+ ms\)$/)) {
        c = substr(line, 14); sub(/ \([0-9]+ ms\)$/, "", c)
        print "case\t" c "\t" name "\t" (message == "" ? "(no message)" : message)
        in_skip = 0; message = ""
        return
      }
      if (in_skip && message == "" && line ~ /[^ ]/) message = line
    }
    /^[ \t]*<testcase / {
      finish()
      name = attr($0, "name"); status = attr($0, "status")
      skip = ""; why = ""; reason = ""; last = ""; in_skip = 0; message = ""; failed_cases = ""; seen = ""
      if ($0 ~ /\/>[ \t]*$/) finish()
      next
    }
    name != "" && /^[ \t]*<skipped / && !in_out { skip = attr($0, "message"); next }
    name != "" && /^[ \t]*<failure / && !in_out { why = attr($0, "message"); next }
    name != "" && !in_out && /^[ \t]*<system-out>/ {
      in_out = 1
      sub(/^[ \t]*<system-out>/, "")
    }
    in_out {
      line = $0
      if (index(line, "</system-out>")) { in_out = 0; line = substr(line, 1, index(line, "</system-out>") - 1) }
      if (line != "" || in_out) output_line(line)
      next
    }
    /^[ \t]*<\/testcase>/ { finish() }
    END { finish() }
  ' "$1"
}

# ctest's console lines for entries that did not pass ("3/40 Test #7: name ....***Timeout 600.1
# sec"), as "<entry> <what ctest says>" (Timeout, Exception: SegFault, Failed, ...).
read_ctest_log() {
  awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      rest = substr($0, RSTART + RLENGTH)
      name = substr($0, RSTART, RLENGTH - 1); sub(/^Test +#[0-9]+: /, "", name)
      if (!match(rest, /^\.* *\**/)) next
      rest = substr(rest, RLENGTH + 1)
      sub(/ +[0-9.]+ sec$/, "", rest); gsub(/\*+/, " ", rest); gsub(/  +/, " ", rest)
      sub(/^ /, "", rest); sub(/ $/, "", rest)
      if (rest != "" && rest != "Passed" && rest !~ /^Skipped/) print name "\t" rest
    }
  ' "$@"
}

# `ctest -N`'s entries, one a line.
read_ctest_list() {
  awk '/^ *Test +#[0-9]+: / { sub(/^ *Test +#[0-9]+: /, ""); sub(/ \(Disabled\)$/, ""); print }' "$1"
}

# The GoogleTest cases under $1 whose suite or case name starts with DISABLED_, as
# "<file>:<line> <Suite.Case>" (an instantiation's prefix as "<Prefix>/<Suite>"). A macro's head may
# run over lines.
find_disabled() {
  # shellcheck disable=SC2016  # the program is awk's
  grep -rlZE --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' 'DISABLED_' "$1" 2>/dev/null |
    xargs -0 -r awk '
      FNR == 1 { head = "" }
      head != "" { head = head " " $0 }
      head == "" && /^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)[ \t]*\(/ {
        head = $0; at = FILENAME ":" FNR
        macro = $0; sub(/^[ \t]*/, "", macro); sub(/[ \t]*\(.*/, "", macro)
      }
      head != "" && index(head, ")") {
        args = head; sub(/^[^(]*\(/, "", args); gsub(/[ \t]/, "", args)
        split(args, parts, /[,)]/)
        if (parts[1] ~ /^DISABLED_/ || parts[2] ~ /^DISABLED_/)
          print at "\t" parts[1] (macro ~ /^INSTANTIATE/ ? "/" : ".") parts[2]
        head = ""
      }
    '
}

# Whether TRELON_ALLOW_SKIP allows any of the names given. The list is split without the shell's
# file-name expansion: a pattern is matched against names, never against files where this runs.
allowed() {
  local pattern name patterns=()
  IFS=$' \t\n,' read -r -d '' -a patterns <<<"${TRELON_ALLOW_SKIP:-}"
  for pattern in "${patterns[@]}"; do
    for name in "$@"; do
      # shellcheck disable=SC2053  # the allowed names are patterns
      [[ $name == $pattern ]] && return 0
    done
  done
  return 1
}

failures=()
skips=()
unallowed=()
on_purpose=()
# Something that did not run: its name, what it is in words, broader names that allow it too.
not_run() {
  skips+=("$2")
  # shellcheck disable=SC2086  # the broader names are a word list
  allowed "$1" ${3:-} || unallowed+=("$1")
}

for stage in "${failed_stages[@]}"; do failures+=("$stage"); done

declare -A ctest_says=()
if [ ${#ctest_logs[@]} -gt 0 ]; then
  while IFS=$'\t' read -r entry says; do ctest_says[$entry]=$says; done < <(read_ctest_log "${ctest_logs[@]}")
fi

declare -A records_of=()
for ((i = 0; i < ${#ctests[@]}; i += 2)); do
  status=${ctests[i]} junit=${ctests[i + 1]}
  if ! [[ $status =~ ^[0-9]+$ ]]; then
    failures+=("a ctest did not finish ($junit)")
    continue
  fi
  if [ ! -s "$junit" ]; then
    failures+=("ctest (exit $status) left no record in $junit")
    continue
  fi
  entries_failed=0 entries=0
  while IFS=$'\t' read -r kind a b c; do
    case "$kind" in
      entry)
        entries=$((entries + 1))
        records_of[$a]=$(( ${records_of[$a]:-0} + 1 ))
        ;;
      failed)
        says=${ctest_says[$a]:-}
        [ "$says" = Failed ] && says=
        why=$says
        [ -n "$b" ] && why=${why:+$why; }$b
        failures+=("ctest entry $a${why:+ ($why)}")
        entries_failed=1
        ;;
      skipped) not_run "$a" "entry $a: $b" ;;
      case) not_run "$a" "case $a of entry $b: $c" "$b" ;;
    esac
  done < <(read_junit "$junit")
  if [ "$entries" = 0 ]; then
    failures+=("ctest (exit $status) selected no test: its record $junit holds none")
  elif [ "$status" != 0 ] && [ "$entries_failed" = 0 ]; then
    failures+=("ctest exited $status without a failed entry (see its output above; $junit)")
  fi
done

# Every entry of the build folder runs in exactly one of the ctests: a label that selects nothing,
# or an entry that both calls leave out, would otherwise go unseen.
if [ -n "$ctest_list" ]; then
  listed=0
  while IFS= read -r entry; do
    listed=$((listed + 1))
    case "${records_of[$entry]:-0}" in
      1) ;;
      0) failures+=("ctest entry $entry is in no ctest record: no ctest call selected it") ;;
      *) failures+=("ctest entry $entry is in ${records_of[$entry]} ctest records: it ran more than once") ;;
    esac
  done < <(read_ctest_list "$ctest_list")
  [ "$listed" -gt 0 ] || failures+=("ctest lists no test in the build folder ($ctest_list)")
fi

for ((i = 0; i < ${#page_given[@]}; i += 2)); do
  while IFS=$'\t' read -r kind a b c; do
    [ "$kind" = notrun ] && not_run "$a" "$b" "$c"
  done < <(node "$here/test-report-page.mjs" "${page_given[i]}" "${page_given[i + 1]}" 2>&1 ||
           printf 'notrun\tpage.%s\tthe page record %s could not be read\t\n' "${page_given[i]}" "${page_given[i + 1]}")
done

# The fuzz run's record holds a line per target that ran: its name and the inputs it ran.
if [ "$fuzz_given" = 1 ]; then
  IFS=',' read -r -a targets <<<"$fuzz_targets"
  [ ${#targets[@]} -gt 0 ] || not_run fuzz "the fuzz run names no target to run"
  for target in "${targets[@]}"; do
    runs=$(awk -v t="$target" '$1 == t { print ($2 == "" ? "none" : $2) }' "$fuzz_record" 2>/dev/null | tail -n 1)
    if [ -z "$runs" ]; then
      not_run "fuzz.$target" "fuzz target $target did not run" fuzz
    elif ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" = 0 ]; then
      not_run "fuzz.$target" "fuzz target $target ran no input (runs: $runs)" fuzz
    fi
  done
fi

# GoogleTest runs no DISABLED_ case unless asked, and a suite of them has no ctest entry at all.
# Those a parent test starts itself are disabled on purpose and listed, with why, in the file given.
if [ -n "$gtest_sources" ]; then
  declare -A purpose=() found=()
  if [ -n "$disabled_allowed" ]; then
    while read -r case why; do
      [ -z "$case" ] || [ "${case:0:1}" = '#' ] || purpose[$case]=$why
    done <"$disabled_allowed"
  fi
  while IFS=$'\t' read -r where case; do
    found[$case]=1
    if [ -n "${purpose[$case]:-}" ]; then
      on_purpose+=("$case")
    else
      not_run "$case" "case $case is disabled ($where)"
    fi
  done < <(find_disabled "$gtest_sources")
  for case in "${!purpose[@]}"; do
    [ -n "${found[$case]:-}" ] ||
      failures+=("$disabled_allowed names $case, which is no disabled case under $gtest_sources")
  done
fi

echo "test: ---- summary ----"
for f in "${failures[@]}"; do echo "test: FAILED: $f"; done
for s in "${skips[@]}"; do echo "test: skipped: $s"; done
[ ${#on_purpose[@]} = 0 ] ||
  echo "test: disabled on purpose, each started by a parent test ($disabled_allowed says which): ${on_purpose[*]}"
if [ ${#unallowed[@]} -gt 0 ]; then
  not_allowed="${#unallowed[@]} skipped that TRELON_ALLOW_SKIP does not allow: ${unallowed[*]}"
  if [ -n "${CI:-}" ]; then
    failures+=("CI is set and $not_allowed")
    echo "test: FAILED: CI is set and $not_allowed"
  else
    echo "test: warning: $not_allowed (with CI set the run fails; the README says how to allow a skip)"
  fi
fi
if [ ${#failures[@]} = 0 ]; then
  echo "test: passed, ${#skips[@]} skipped"
  exit 0
fi
echo "test: failed: ${#failures[@]} failure(s) and ${#skips[@]} skipped, listed above"
exit 1
