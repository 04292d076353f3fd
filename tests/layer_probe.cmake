# Compiles a one-line source that includes HEADER with the include path of a
# layer (INCLUDES, a list) and checks the outcome: EXPECT "seen" must compile,
# EXPECT "unseen" must not find the header in the source tree (SOURCE): it is
# not found at all, or found only outside the tree (a pelora installed on the
# machine). Any other failure is a fault of the probe, not a proof.
#   cmake -DCOMPILER=c++ -DINCLUDES="a;b" -DHEADER=pelora/x.hpp -DEXPECT=unseen -DSOURCE=dir -DWORK=dir -P layer_probe.cmake
file(MAKE_DIRECTORY "${WORK}")
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(source "${WORK}/${stem}.cpp")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
set(flags -std=c++20 -M)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${COMPILER}" ${flags} "${source}"
  RESULT_VARIABLE status OUTPUT_VARIABLE dependencies ERROR_VARIABLE err)
if(EXPECT STREQUAL "seen")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} is not found in this layer:\n${err}")
  endif()
elseif(status EQUAL 0)
  # Where the header itself was found (the headers it includes in turn may
  # well be the tree's own).
  string(REGEX MATCHALL "[^ \t\r\n\\]+/${HEADER}" found "${dependencies}")
  foreach(path IN LISTS found)
    if(path MATCHES "^${SOURCE}/")
      message(FATAL_ERROR "${HEADER}, a header of a layer above, is found in this layer: ${path}")
    endif()
  endforeach()
elseif(NOT err MATCHES "No such file|file not found")
  message(FATAL_ERROR "${HEADER} fails for another reason than its absence:\n${err}")
endif()
