# The main job, run by the `demo` target: describe every sample image, then
# convert them all to PNG. The truncated sample is there to show its error,
# so exit status 1 (some file failed) is expected; anything else fails.
file(GLOB samples RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/examples/*.p[bgp]m)
list(SORT samples)
file(MAKE_DIRECTORY ${OUT_DIR})
foreach(step "info" "convert;-d;${OUT_DIR}")
  list(GET step 0 name)
  message(STATUS "pnmhost ${name} examples/*")
  execute_process(COMMAND ${PNMHOST} ${step} ${samples}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
  if(NOT rc MATCHES "^[01]$")
    message(FATAL_ERROR "pnmhost ${name} ended with ${rc}")
  endif()
endforeach()
message(STATUS "PNGs in ${OUT_DIR}")
