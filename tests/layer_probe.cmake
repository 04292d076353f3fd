# Compiles a one-line source that includes HEADER with the include path of a
# layer (INCLUDES, a list) and checks the outcome: EXPECT "seen" must compile,
# EXPECT "unseen" must fail for the header's absence (any other failure is a
# fault of the probe, not a proof of the layering).
#   cmake -DCOMPILER=c++ -DINCLUDES="a;b" -DHEADER=pelora/x.hpp -DEXPECT=unseen -DWORK=dir -P layer_probe.cmake
file(MAKE_DIRECTORY "${WORK}")
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(source "${WORK}/${stem}.cpp")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${COMPILER}" ${flags} "${source}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(EXPECT STREQUAL "seen")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} does not compile in this layer:\n${err}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "${HEADER}, a header of a layer above, compiles in this layer")
elseif(NOT err MATCHES "No such file|file not found")
  message(FATAL_ERROR "${HEADER} fails for another reason than its absence:\n${err}")
endif()
