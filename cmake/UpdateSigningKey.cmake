# The key that update archives must be signed with (ZS_UPDATE_PUBLIC_KEY, PEM or the hex of the
# 32 raw bytes of an Ed25519 public key).
#
#   "dev" and "local" builds without a key use the local service's test key
#   (tools/devservice/testkeys/update_ed25519_public.hex).
#   Every other build type ("prod" and the rest) must name a key: configuring without one fails,
#   unless the builder opts out by name with -DZS_ALLOW_UNSIGNED_UPDATES=ON, which builds a program
#   that installs every update unchecked.
#
# Also runs on its own (cmake -DZS_APP_BUILD_TYPE=... [-DZS_UPDATE_PUBLIC_KEY=...]
# [-DZS_ALLOW_UNSIGNED_UPDATES=ON] -P cmake/UpdateSigningKey.cmake) and then prints the chosen key
# as "ZS_UPDATE_PUBLIC_KEY=<key>".

function(zs_update_signing_key out_var)
  set(key "${ZS_UPDATE_PUBLIC_KEY}")
  if(key STREQUAL "")
    if(ZS_APP_BUILD_TYPE STREQUAL "dev" OR ZS_APP_BUILD_TYPE STREQUAL "local")
      file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/devservice/testkeys/update_ed25519_public.hex" key)
      string(STRIP "${key}" key)
    elseif(NOT ZS_ALLOW_UNSIGNED_UPDATES)
      message(FATAL_ERROR
        "A \"${ZS_APP_BUILD_TYPE}\" build needs ZS_UPDATE_PUBLIC_KEY, the Ed25519 public key (PEM, or hex "
        "of the 32 raw bytes) that update archives must be signed with: without it every archive "
        "installs, signed or not. Pass -DZS_UPDATE_PUBLIC_KEY=<key>, or -DZS_ALLOW_UNSIGNED_UPDATES=ON "
        "to build a program that installs unsigned updates on purpose.")
    endif()
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zs_update_signing_key(key)
  message("ZS_UPDATE_PUBLIC_KEY=${key}")
endif()
