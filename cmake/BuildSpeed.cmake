# Shorter builds without ccache (the CI machine has none): the library headers that many
# translation units of a target parse again and again are precompiled once per target.
#
#   zs_precompiled_headers(<target> [RECORDS] [GTEST] [GROUP <name>])
#
# gives <target> a precompiled header of the standard library, plus the service records
# (RECORDS: zindor-apis-v2/models/models.hpp with nlohmann/json; the records header alone takes
# longer to compile than most sources that include it, nearly all of it in the templates of its
# field tables) and GoogleTest (GTEST). Name a set only where most sources of the target include
# it: a large precompiled header costs every source that would not have parsed it about a second.
# Targets of one group share one precompiled header (that of the first of them that gets one):
# they must have the same compile definitions and options and name the same sets. Sharing also
# saves disk: with debug information one header takes 90 to 330 MB. Targets of one or two sources
# get none of their own (its compile would cost more than it saves) but do take their group's.
# The sources stay complete on their own (each includes what it uses): a build without
# precompiled headers (-DZS_PRECOMPILED_HEADERS=OFF, the default under ccache) compiles them the
# same way.
#
# ccache cannot cache a compile that uses a precompiled header (without sloppiness settings of
# its own), so the default is off when the compiler launcher is ccache: its warm cache is faster.
# It is off too for optimised GCC builds (every build type but Debug): GCC 12 reports the standard
# library's own -Warray-bounds false positives (std::string's operator+, inlined at -O2) in our
# sources when <string> comes from a precompiled header, which it keeps quiet when the header is
# parsed (seen in capture/dispatcher.cpp, zddriver/channel_config.cpp, zsw/startup.cpp).

set(zs_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(zs_pch_default OFF)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(zs_pch_default OFF)
endif()
option(ZS_PRECOMPILED_HEADERS "Precompile the slowest library headers of each target" ${zs_pch_default})

# The standard headers that nearly every source includes, directly or through tutil.
set(ZS_PCH_BASE
  <algorithm> <atomic> <chrono> <condition_variable> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <sstream> <string> <string_view> <unordered_map> <vector>)
set(ZS_PCH_RECORDS <nlohmann/json.hpp> ${CMAKE_CURRENT_LIST_DIR}/../zindor-apis-v2/models/models.hpp)
set(ZS_PCH_GTEST <gtest/gtest.h>)

function(zs_precompiled_headers target)
  if(NOT ZS_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECORDS;GTEST" "GROUP" "")
  if(arg_GROUP)
    get_property(owner GLOBAL PROPERTY ZS_PCH_GROUP_${arg_GROUP})
    if(owner)
      # Costs nothing: the header is already there, so even a one-source target takes it.
      target_precompile_headers(${target} REUSE_FROM ${owner})
      return()
    endif()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  if(arg_GROUP)
    set_property(GLOBAL PROPERTY ZS_PCH_GROUP_${arg_GROUP} ${target})
  endif()
  set(headers ${ZS_PCH_BASE})
  foreach(set IN ITEMS RECORDS GTEST)
    if(arg_${set})
      list(APPEND headers ${ZS_PCH_${set}})
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
