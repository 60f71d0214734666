#!/usr/bin/env bash
# The end of the test command: in one place, what failed and what did not run.
#
#   bash tests/support/test-report.sh [--ctest STATUS JUNIT]... [--failed WHAT]...
#
# --ctest: a ctest run's exit status (anything but a number: it did not finish) and the JUnit
# file it wrote (--output-junit, with the output of passing entries kept whole:
# --test-output-size-passed). --failed: another stage that failed, in words. Every failed entry is
# named, every skipped entry (its SKIP_RETURN_CODE) with the line its wrapper gave as the reason
# ("skipped: ..."), and every GoogleTest case an entry skipped (GTEST_SKIP, "[  SKIPPED ]
# Suite.Case") with its message.
#
# A skip passes in ctest, so a machine that cannot run an entry would stay green without running
# it. TRELON_ALLOW_SKIP names what may skip on this run (ctest entry names or Suite.Case names,
# separated by spaces or commas; shell patterns such as program.whole_flight.* allowed; a case is
# also allowed by its entry's name). Anything else skipped fails the run when CI is set and is
# warned about otherwise. Exits non-zero when something failed or such a skip fails the run.
set -uo pipefail

ctests=()
failed_stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ctest) ctests+=("$2" "$3"); shift 3 ;;
    --failed) failed_stages+=("$2"); shift 2 ;;
    *) echo "usage: test-report.sh [--ctest STATUS JUNIT]... [--failed WHAT]..." >&2; exit 2 ;;
  esac
done

# ctest's JUnit file as lines of tab-separated fields:
#   failed <entry> <why>  |  skipped <entry> <reason>  |  case <Suite.Case> <entry> <message>
# ctest writes each <testcase ...> element, its <skipped>/<failure> and the opening of its
# <system-out> on lines of their own; the output, escaped, runs until </system-out>.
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
      if (status == "fail") {
        print "failed\t" name "\t" why
      } else if (status == "notrun" && skip ~ /^SKIP_RETURN_CODE=/) {
        print "skipped\t" name "\t" (reason != "" ? reason : (last != "" ? last : "(no reason given)"))
      } else if (status == "notrun") {
        print "failed\t" name "\tnot run: " skip
      } else if (status == "disabled") {
        print "skipped\t" name "\tdisabled in ctest"
      }
      name = ""
    }
    function output_line(line) {
      line = unescape(line)
      if (line ~ /^skipped: / && reason == "") reason = substr(line, 10)
      if (line ~ /[^ ]/) last = line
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
      skip = ""; why = ""; reason = ""; last = ""; in_skip = 0; message = ""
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

# Whether TRELON_ALLOW_SKIP allows any of the names given.
allowed() {
  local pattern name
  local list=${TRELON_ALLOW_SKIP:-}
  for pattern in ${list//,/ }; do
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
for stage in "${failed_stages[@]}"; do failures+=("$stage"); done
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
  entries_failed=0
  while IFS=$'\t' read -r kind a b c; do
    case "$kind" in
      failed)
        failures+=("ctest entry $a${b:+ ($b)}")
        entries_failed=1
        ;;
      skipped)
        skips+=("entry $a: $b")
        allowed "$a" || unallowed+=("$a")
        ;;
      case)
        skips+=("case $a of entry $b: $c")
        allowed "$a" "$b" || unallowed+=("$a")
        ;;
    esac
  done < <(read_junit "$junit")
  if [ "$status" != 0 ] && [ "$entries_failed" = 0 ]; then
    failures+=("ctest exited $status without a failed entry (see its output above; $junit)")
  fi
done

echo "test: ---- summary ----"
for f in "${failures[@]}"; do echo "test: FAILED: $f"; done
for s in "${skips[@]}"; do echo "test: skipped: $s"; done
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
