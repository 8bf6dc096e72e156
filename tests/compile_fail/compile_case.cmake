# Compiles one case of a compile-fail source (cmake -P). Arguments: COMPILER, SOURCE, CASE,
# INCLUDES ("|"-separated), EXPECT: empty when the case must compile, otherwise a regular
# expression that the compiler's diagnostics of the failed compile must match.
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(include_flags "")
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(
  COMMAND "${COMPILER}" -std=c++23 -Wall -Wextra -Wpedantic -Werror -fsyntax-only ${include_flags}
          "-DZS_CASE_${CASE}" "${SOURCE}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(EXPECT STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE} must compile, but:\n${out}${err}")
  endif()
  message(STATUS "case ${CASE} compiles")
elseif(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, but the check must refuse it")
elseif(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "case ${CASE} failed without the expected diagnostic (${EXPECT}):\n${out}${err}")
else()
  message(STATUS "case ${CASE} refused: ${CMAKE_MATCH_0}")
endif()
