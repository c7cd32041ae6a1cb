# Run after a test binary is linked: lists its tests and writes one CTest
# entry per test suite (all of the suite's cases in one process), named
# <module>.<Suite>. Under the sanitizers a process spends about half a CPU
# second starting, more than most cases take to run, so one process per case
# made start-up the bulk of their CTest run. A failing case is still named in
# the entry's output.
#
#   cmake -D EXECUTABLE=... -D MODULE=... -D CTEST_FILE=... -D WORKING_DIRECTORY=... -D TIMEOUT=...
#         [-D SERIAL=<Suite>,<Suite>...] [-D AGENT_PROGRAMS=ON] [-D PROCESSORS=<n>] -P gtest_suites.cmake
#
# AGENT_PROGRAMS: the suites start real agent programs. They hold one lock
# between them and carry the label agent_program: `make` runs them in a pass
# of their own before the rest (scripts/ctest-passes.sh). In a plain `ctest`
# run an explicit COST above any run time CTest records puts them first.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${status}):\n${listing}")
endif()

# A suite line ends with '.' (a typed or value-parameterised one is followed
# by "  # TypeParam = ..."); its cases are indented beneath it.
# A parameter printed beside a case may hold ';', CMake's list separator.
string(REPLACE "," ";" serial "${SERIAL}")
set(script "")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${MODULE}.${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
    if(suite IN_LIST serial)
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES RUN_SERIAL TRUE)\n")
    endif()
    if(PROCESSORS GREATER 1)
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES PROCESSORS ${PROCESSORS})\n")
    endif()
    if(AGENT_PROGRAMS)
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES RESOURCE_LOCK agent_program "
                           "COST 1000000 LABELS agent_program)\n")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
