# libebur128 for the WebAssembly build: there is no system library to link,
# so its source (the upstream tarball of Debian's package, fetched by
# web/fetch-ebur128.sh when missing) is compiled into the module. The library
# is the same C code the native builds link, so levelling gives the same gain.
set(PELORA_EBUR128_SOURCE "${PROJECT_BINARY_DIR}/libebur128-1.2.6" CACHE PATH
  "Unpacked libebur128 1.2.6 source for the WebAssembly build (fetched from Debian's archive if missing)")
if(NOT EXISTS "${PELORA_EBUR128_SOURCE}/ebur128/ebur128.c")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/web/fetch-ebur128.sh" "${PELORA_EBUR128_SOURCE}"
    RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "libebur128's source is not in ${PELORA_EBUR128_SOURCE} and could not be fetched: "
      "unpack libebur128 1.2.6 there (or set PELORA_EBUR128_SOURCE), or configure with -DPELORA_LOUDNESS=OFF")
  endif()
endif()
add_library(ebur128 STATIC "${PELORA_EBUR128_SOURCE}/ebur128/ebur128.c")
# Its own sys/queue.h: emscripten's C library has none.
target_include_directories(ebur128 SYSTEM PRIVATE "${PELORA_EBUR128_SOURCE}/ebur128/queue")
# Its code, not ours: our warnings (and -Werror) are not its rules. Without
# SSE it flushes denormals itself, and says so with a #warning.
target_compile_options(ebur128 PRIVATE -w)
set(EBUR128_INCLUDE_DIR "${PELORA_EBUR128_SOURCE}/ebur128")
# Its licence asks for its notice in every copy: the npm package carries it
# beside the module it is compiled into.
configure_file("${PELORA_EBUR128_SOURCE}/COPYING" "${PROJECT_SOURCE_DIR}/web/dist/LICENSE.libebur128" COPYONLY)
