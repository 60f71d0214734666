# Included by ctest (see gtest-suites.cmake) with gtest_binary, gtest_prefix, gtest_list,
# gtest_settings (the file that set these), gtest_workdir, gtest_environment and gtest_case_timeout
# set: declares one test per GoogleTest suite of the binary.

if(NOT EXISTS "${gtest_binary}")
  # Not built: an entry that fails, naming what is missing, rather than a silently smaller run.
  add_test("${gtest_prefix}_NOT_BUILT" "${gtest_binary}")
  return()
endif()

if(NOT EXISTS "${gtest_list}" OR "${gtest_binary}" IS_NEWER_THAN "${gtest_list}"
   OR "${gtest_settings}" IS_NEWER_THAN "${gtest_list}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${gtest_list}")
  execute_process(COMMAND "${gtest_binary}" --gtest_list_tests
    WORKING_DIRECTORY "${gtest_workdir}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${gtest_binary} --gtest_list_tests failed (${result}):\n${output}${errors}")
  endif()

  # Suite lines end with a dot, case lines are indented; what follows " #" is a parameter's value,
  # which may hold anything, so it goes before the text is split into lines.
  string(REGEX REPLACE "  #[^\n]*" "" output "${output}")
  string(REPLACE ";" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  # ctest reads every folder's files in one scope: the counts must not outlive this list.
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(NOT suite STREQUAL "" AND line MATCHES "^  ([^ ]+)$")
      set(case "${CMAKE_MATCH_1}")
      # A suite whose every case is disabled runs nothing: no entry for it (the test command's
      # report names disabled cases from the sources).
      if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT case MATCHES "^DISABLED_")
        list(FIND suites "${suite}" known)
        if(known EQUAL -1)
          list(APPEND suites "${suite}")
          set("cases_${suite}" 0)
        endif()
        math(EXPR "cases_${suite}" "${cases_${suite}} + 1")
      endif()
    endif()
  endforeach()

  set(content "")
  foreach(suite IN LISTS suites)
    # Each case has the time a single test has (the binary's main ends a case that overruns, naming
    # it), or the suite's own when one is given; the suite has that much per case.
    set(case_timeout ${gtest_case_timeout})
    foreach(entry IN LISTS gtest_suite_timeouts)
      if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
        set(case_timeout ${CMAKE_MATCH_2})
      endif()
    endforeach()
    math(EXPR timeout "${cases_${suite}} * ${case_timeout}")
    string(APPEND content
      "add_test([==[${gtest_prefix}.${suite}]==] [==[${gtest_binary}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${gtest_prefix}.${suite}]==] PROPERTIES TIMEOUT ${timeout}"
      " WORKING_DIRECTORY [==[${gtest_workdir}]==]"
      " ENVIRONMENT [==[${gtest_environment};TRELON_TEST_CASE_TIMEOUT=${case_timeout}]==])\n")
    unset("cases_${suite}")
  endforeach()
  file(WRITE "${gtest_list}" "${content}")
endif()

include("${gtest_list}")
