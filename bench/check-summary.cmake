# Runs rtstat-bench --summary --smoke and checks that it succeeds (the counts
# agree) and that its JSON object holds every expected key.
#   cmake -DBENCH=path/to/rtstat-bench "-DKEYS=key;key;..." -P check-summary.cmake
execute_process(COMMAND ${BENCH} --summary --smoke RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rtstat-bench --summary --smoke exited with ${rc}")
endif()
foreach(key IN LISTS KEYS)
  string(FIND "${out}" "\"${key}\":" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "key ${key} missing from the summary")
  endif()
endforeach()
