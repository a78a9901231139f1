# Checks that the parameterised tests of GoogleTest programs print their
# parameters as short, readable text.  Without a PrintTo, a parameter
# struct prints as a dump of its bytes, pointers included: the names that
# gtest_discover_tests gives the tests then change from build to build (and
# from run to run), so `ctest --rerun-failed` finds them no more, and the
# lines are hundreds of characters long.
#
#   cmake "-DPROGRAMS=prog1|prog2|..." -P cmake/CheckTestParameters.cmake
set(longest 80)  # characters of one printed parameter
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(failures 0)

function(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# The test list of a program, with the characters that CMake lists give a
# meaning to made harmless.
function(list_tests program out)
  execute_process(COMMAND "${program}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${code}): ${errors}")
  endif()
  string(REGEX REPLACE "[][;\\]" "_" listing "${listing}")
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

foreach(program IN LISTS programs)
  if(program STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${program}" NAME)
  list_tests("${program}" first)
  list_tests("${program}" second)
  if(NOT first STREQUAL second)
    fail("${name}: the test list differs from one run to the next")
  endif()
  string(REGEX MATCHALL "(GetParam\\(\\)|TypeParam) = [^\n]*" printed "${first}")
  list(LENGTH printed count)
  foreach(line IN LISTS printed)
    string(REGEX REPLACE "^[^=]*= " "" value "${line}")
    string(LENGTH "${value}" length)
    if(value MATCHES "-byte object <|0x[0-9A-Fa-f]+")
      fail("${name}: a parameter prints as bytes or a pointer: ${value}; give its type a PrintTo")
    elseif(length GREATER longest)
      fail("${name}: a parameter prints as ${length} characters, more than ${longest}: ${value}")
    endif()
  endforeach()
  message(STATUS "${name}: ${count} parameterised tests checked")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} parameters print unreadably")
endif()
