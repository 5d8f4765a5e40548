# Writes the CTest lines for every test function that fault_test lists (`fault_test -functions`),
# one test each, so that a function added to the program runs without being listed anywhere.
# Run after each link of fault_test:
#   cmake -D PROGRAM=... -D OUTPUT=... -D "NAMESPACE_CASES=a;b" -P fault_test_cases.cmake
# NAMESPACE_CASES need a private mount namespace: they report a skip as skipped, where the
# machine forbids one, instead of hiding it in a pass.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" -functions
    OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${PROGRAM} -functions' failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" functions "${listed}")
if(NOT functions)
    message(FATAL_ERROR "'${PROGRAM} -functions' listed no test function: ${listed}")
endif()

set(lines "")
foreach(function IN LISTS functions)
    string(REPLACE "()" "" name "${function}")
    string(APPEND lines "add_test([=[fault_test.${name}]=] [=[${PROGRAM}]=] [=[${name}]=])\n")
    if(name IN_LIST NAMESPACE_CASES)
        string(APPEND lines "set_tests_properties([=[fault_test.${name}]=] PROPERTIES "
            "SKIP_REGULAR_EXPRESSION [=[SKIP   :]=] "
            "ENVIRONMENT [=[QT_QPA_PLATFORM=offscreen]=])\n")
    else()
        string(APPEND lines "set_tests_properties([=[fault_test.${name}]=] PROPERTIES "
            "ENVIRONMENT [=[QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=60000]=])\n")
    endif()
endforeach()
file(WRITE "${OUTPUT}" "${lines}")
