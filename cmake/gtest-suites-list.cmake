# Included by ctest (see gtest-suites.cmake) with gtest_binary, gtest_prefix, gtest_list,
# gtest_workdir and gtest_environment set: declares one test per GoogleTest suite of the binary.

if(NOT EXISTS "${gtest_binary}")
  # Not built: an entry that fails, naming what is missing, rather than a silently smaller run.
  add_test("${gtest_prefix}_NOT_BUILT" "${gtest_binary}")
  return()
endif()

if(NOT EXISTS "${gtest_list}" OR "${gtest_binary}" IS_NEWER_THAN "${gtest_list}")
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
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ ]+)$")
      # A suite whose every case is disabled runs nothing: no entry for it.
      if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  set(content "")
  foreach(suite IN LISTS suites)
    string(APPEND content
      "add_test([==[${gtest_prefix}.${suite}]==] [==[${gtest_binary}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${gtest_prefix}.${suite}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${gtest_workdir}]==] ENVIRONMENT [==[${gtest_environment}]==])\n")
  endforeach()
  file(WRITE "${gtest_list}" "${content}")
endif()

include("${gtest_list}")
