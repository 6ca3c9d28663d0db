# Run by ctest (see quillbox_test_suite in CMakeLists.txt): registers one test per GoogleTest test
# suite of a test program, each running the suite's tests in one process, so that a run starts one
# sanitized process per suite instead of one per test. The list is read again whenever the program
# is newer than the file written from it.
#
# quillbox_add_suite_tests(EXECUTABLE TESTS_FILE BINARY_DIR TIMEOUT) writes TESTS_FILE, which the
# caller includes:
#   - "<Suite>.*" runs the suite's enabled tests, with QUILLBOX_TEST_BINARY_DIR=BINARY_DIR; the
#     program's main ends with 77 when all of them skipped themselves, which ctest reports as
#     skipped;
#   - "<Suite>.<Test>" is listed, disabled, for each disabled test, as ctest lists those it
#     discovers one by one.

function(quillbox_add_suite_tests executable tests_file binary_dir timeout)
  execute_process(COMMAND "${executable}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                  TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${result}):\n${errors}")
  endif()

  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  set(suite "")
  set(enabled 0)
  foreach(line IN LISTS lines)
    # A type or value parameter follows the name as a comment.
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      quillbox_suite_test_lines(content "${suite}" ${enabled})
      set(suite "${CMAKE_MATCH_1}")
      set(enabled 0)
    elseif(line MATCHES "^  (.+)$")
      set(test "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_" OR test MATCHES "^DISABLED_")
        string(REGEX REPLACE "DISABLED_" "" shown "${suite}.${test}")
        string(APPEND content "add_test([==[${shown}]==] \"${executable}\" --gtest_filter=x)\n"
                              "set_tests_properties([==[${shown}]==] PROPERTIES DISABLED TRUE)\n")
      else()
        math(EXPR enabled "${enabled} + 1")
      endif()
    endif()
  endforeach()
  quillbox_suite_test_lines(content "${suite}" ${enabled})
  file(WRITE "${tests_file}" "${content}")
endfunction()

# Appends to `content_var` the test that runs `suite`'s enabled tests, when it has any.
macro(quillbox_suite_test_lines content_var suite enabled)
  if(NOT "${suite}" STREQUAL "" AND ${enabled} GREATER 0)
    string(APPEND ${content_var}
           "add_test([==[${suite}.*]==] \"${executable}\" [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}.*]==] PROPERTIES SKIP_RETURN_CODE 77 "
           "TIMEOUT ${timeout} ENVIRONMENT [==[QUILLBOX_TEST_BINARY_DIR=${binary_dir}]==])\n")
  endif()
endmacro()
