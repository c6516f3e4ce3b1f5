# Helpers of the ABI check scripts.

# run_tool(<out-var> <command>...): the command's standard output as a list
# of lines; a failing or silent tool fails the check rather than passing it.
function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}: exit ${rc}, no usable output\n${err}")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# expect_same_set(<what> <have-list-var> <want-list-var>): fails with both
# lists and their differences when the sets differ.
function(expect_same_set what have_var want_var)
  set(have ${${have_var}})
  set(want ${${want_var}})
  list(REMOVE_DUPLICATES have)
  list(REMOVE_DUPLICATES want)
  list(SORT have)
  list(SORT want)
  if(have STREQUAL want)
    return()
  endif()
  set(extra ${have})
  set(missing ${want})
  if(want)
    list(REMOVE_ITEM extra ${want})
  endif()
  if(have)
    list(REMOVE_ITEM missing ${have})
  endif()
  string(REPLACE ";" " " have "${have}")
  string(REPLACE ";" " " want "${want}")
  string(REPLACE ";" " " extra "${extra}")
  string(REPLACE ";" " " missing "${missing}")
  message(FATAL_ERROR "${what} of ${LIB}:\n  have: ${have}\n  want: ${want}\n"
                      "  not wanted: ${extra}\n  missing: ${missing}")
endfunction()
