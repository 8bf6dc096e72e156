# Code that runs seldom (start-up, configuration, records and their JSON, pairing, the self-update,
# the runner) is compiled for size in the shipped build (Release with ZS_RELEASE_LEAN): -Os instead
# of -O2. What runs per frame or per tunnelled byte (capture and JPEG, upload, buffer and replay,
# the REST transport, the tunnel) and tutil, which both programs share, keep -O2. The optimisation
# level of each function survives link-time optimisation.
#
#   zs_cold_code(<target>)                     every source of the target
#   zs_cold_code(<target> SOURCES <file>...)   these sources of it (relative to its folder)

function(zs_cold_code target)
  if(NOT ZS_RELEASE_LEAN)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  if(arg_SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    list(TRANSFORM arg_SOURCES PREPEND "${dir}/")
    set_property(SOURCE ${arg_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:Release>:-Os>")
  else()
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:-Os>")
  endif()
endfunction()
