# cmake -DNINJA=<ninja> -DBUILD_DIR=<dir> -DTARGET=<target> -DWANT=<file> -P target_builds.cmake
# Fails unless the Ninja target TARGET of BUILD_DIR builds the file WANT.
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t query "${TARGET}"
  OUTPUT_VARIABLE query RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t query ${TARGET} failed (${status}):\n${query}")
endif()
file(RELATIVE_PATH want "${BUILD_DIR}" "${WANT}")
# The inputs of the target's phony edge: one a line, indented by four, below "input: phony".
string(REGEX MATCH "input: phony\n(    [^\n]*\n)*" inputs "${query}")
string(REGEX MATCHALL "[^ \t\n]+" inputs "${inputs}")
list(REMOVE_ITEM inputs "input:" "phony")
if(NOT inputs STREQUAL want)
  message(FATAL_ERROR "target ${TARGET} builds '${inputs}', not '${want}':\n${query}")
endif()
message(STATUS "target ${TARGET} builds ${want}")
