# One ctest entry per GoogleTest suite (`<binary>.<Suite>`, run with --gtest_filter=<Suite>.*)
# rather than one per case: every process of the sanitizer build pays about a second of start-up,
# which across a thousand cases cost more CPU than the cases themselves. A failing suite's output
# still names each failed case ("[  FAILED  ] Suite.Case") and ctest's --output-on-failure shows it;
# suites still run in parallel with each other.
#
# The suites are listed when ctest starts (the binary run with --gtest_list_tests), again only when
# the binary or these settings are newer than the last list, so a build never runs what it built.

set(TRELON_GTEST_SUITES_LISTER "${CMAKE_CURRENT_LIST_DIR}/gtest-suites-list.cmake")
# The time one case may take, as `ctest --timeout` gives one test.
set(TRELON_TEST_CASE_TIMEOUT 600 CACHE STRING "Seconds one GoogleTest case may take")

# trelon_gtest_suites(TARGET t [ENVIRONMENT VAR=value ...] [SUITE_TIMEOUTS Suite=seconds ...]): t's
# suites as ctest entries, each run in the current binary folder with the given environment. A
# suite named in SUITE_TIMEOUTS gets that many seconds per case instead (a suite whose fault is a
# hang, ended soon).
function(trelon_gtest_suites)
  cmake_parse_arguments(S "" "TARGET" "ENVIRONMENT;SUITE_TIMEOUTS" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${S_TARGET}")
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT
"set(gtest_binary [==[$<TARGET_FILE:${S_TARGET}>]==])
set(gtest_prefix [==[${S_TARGET}]==])
set(gtest_list [==[${base}_suites.cmake]==])
set(gtest_settings [==[${base}_suites_include.cmake]==])
set(gtest_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(gtest_environment [==[${S_ENVIRONMENT}]==])
set(gtest_case_timeout ${TRELON_TEST_CASE_TIMEOUT})
set(gtest_suite_timeouts [==[${S_SUITE_TIMEOUTS}]==])
include([==[${TRELON_GTEST_SUITES_LISTER}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
