# The programs of a second version, built in this build tree from its own libraries: the update
# cycle test (scripts/make_install_dir.sh --update-version) ships them in an update archive. Only
# the identity unit differs between the two versions, so a second version costs two small links
# and a few compiles instead of a whole second build.
#
#   zs_next_version_program(<program> <identity library>)
#
# defines <program>_next, built only on request (target next_version_programs builds all of
# them): the sources of <program> with the same libraries, plus the sources of <identity library>
# compiled once more against a build settings header whose version is ZS_NEXT_VERSION. Its file
# is ${ZS_NEXT_VERSION_DIR}/bin/<the program's file name> (linked as
# ${ZS_NEXT_VERSION_DIR}/link/<program>_next). Every other setting (build type,
# platform, keys, hosts, sanitizers, toolchain) is this build's.

# Default: the last number of this build's version plus one (1.0.820 -> 1.0.821).
if(ZS_APP_VERSION MATCHES "^(.*[^0-9])?([0-9]+)$")
  math(EXPR zs_next_last "${CMAKE_MATCH_2} + 1")
  set(zs_next_default "${CMAKE_MATCH_1}${zs_next_last}")
else()
  set(zs_next_default "${ZS_APP_VERSION}.1")
endif()
set(zs_next_doc "Version of the second programs (target next_version_programs) that the update cycle test ships")
set(ZS_NEXT_VERSION "${zs_next_default}" CACHE STRING "${zs_next_doc}")
if(ZS_NEXT_VERSION STREQUAL "")
  set(ZS_NEXT_VERSION "${zs_next_default}" CACHE STRING "${zs_next_doc}" FORCE)
endif()
string(REPLACE "." "_" zs_next_folder "${ZS_NEXT_VERSION}")
set(ZS_NEXT_VERSION_DIR "${CMAKE_BINARY_DIR}/update-v${zs_next_folder}")

if(NOT TARGET next_version_programs)
  add_custom_target(next_version_programs)
endif()

function(zs_next_version_program program identity)
  set(generated "${ZS_NEXT_VERSION_DIR}/generated")
  get_target_property(identity_dir ${identity} SOURCE_DIR)
  set(ZS_APP_VERSION "${ZS_NEXT_VERSION}")
  configure_file("${identity_dir}/build_settings.hpp.in" "${generated}/appidentity/build_settings.hpp" @ONLY)

  # The identity unit of the second version: linked as objects, so the program never takes the
  # first version's copy out of the identity library that the other libraries link.
  set(ident ${identity}_next_${program})
  get_target_property(sources ${identity} SOURCES)
  add_library(${ident} OBJECT EXCLUDE_FROM_ALL ${sources})
  foreach(prop IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
    get_target_property(value ${identity} ${prop})
    if(value)
      set_property(TARGET ${ident} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  get_target_property(includes ${identity} INCLUDE_DIRECTORIES)
  set_property(TARGET ${ident} PROPERTY INCLUDE_DIRECTORIES "${generated}" ${includes})

  get_target_property(program_dir ${program} SOURCE_DIR)
  get_target_property(program_sources ${program} SOURCES)
  set(sources "")
  foreach(s IN LISTS program_sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${program_dir}")
    list(APPEND sources "${s}")
  endforeach()
  set(next ${program}_next)
  add_executable(${next} EXCLUDE_FROM_ALL ${sources})
  foreach(prop IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES LINK_OPTIONS)
    get_target_property(value ${program} ${prop})
    if(value)
      set_property(TARGET ${next} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  # A directly linked object library puts its objects on the program's link line, ahead of every
  # library.
  target_link_libraries(${next} PRIVATE ${ident})
  get_target_property(name ${program} OUTPUT_NAME)
  if(NOT name)
    set(name ${program})
  endif()
  # Linked under a file name of its own, then linked (a hard link, no copy) under the program's
  # file name: CMake's Ninja generator makes the bare file name of every program a build target
  # too, and the first program of that file name takes it, so that a second
  # "zindorstationworker" file would make `--target zindorstationworker` build the second version
  # and not bin/zindorstationworker (tests/build_targets).
  set_target_properties(${next} PROPERTIES OUTPUT_NAME ${next}
    RUNTIME_OUTPUT_DIRECTORY "${ZS_NEXT_VERSION_DIR}/link")
  set(shipped "${ZS_NEXT_VERSION_DIR}/bin/${name}")
  add_custom_command(TARGET ${next} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZS_NEXT_VERSION_DIR}/bin"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${shipped}"
    COMMAND ${CMAKE_COMMAND} -E create_hardlink "$<TARGET_FILE:${next}>" "${shipped}"
    VERBATIM)
  add_dependencies(next_version_programs ${next})
endfunction()
