# systemd-analyze verify on the units that install_consumer installed into
# WORK_DIR/prefix. Skipped, saying why, where the tool is missing or cannot
# verify even a unit known to be good (a container without systemd's
# pieces). Variables: WORK_DIR, SOURCE_DIR (this folder).
set(prefix ${WORK_DIR}/prefix)
set(unitdir ${prefix}/lib/systemd/system)
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message(STATUS "SKIPPED: systemd-analyze is not installed (Debian package systemd)")
  return()
endif()
# man: pages of the prefix first, then the system's (for omniNames(8)).
set(verify ${CMAKE_COMMAND} -E env MANPATH=${prefix}/share/man: SYSTEMD_LOG_COLOR=0
    ${ANALYZE} verify)

set(probe ${WORK_DIR}/probe)
file(MAKE_DIRECTORY ${probe})
file(WRITE ${probe}/rtstat-probe.service
  "[Unit]\nDescription=probe\n[Service]\nType=simple\nExecStart=/bin/true\n")
execute_process(COMMAND ${verify} ${probe}/rtstat-probe.service
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc)
  message(STATUS "SKIPPED: systemd-analyze cannot verify units here: ${out}${err}")
  return()
endif()

file(GLOB units ${unitdir}/*.service)
list(LENGTH units count)
if(count LESS 3)
  message(FATAL_ERROR "expected the three units in ${unitdir}, found: ${units}")
endif()
execute_process(COMMAND ${verify} ${units}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# verify also speaks of units of the machine that it loads on the way: only
# lines that name ours count, and the status.
string(REGEX MATCHALL "[^\n]*rtstat[^\n]*" ours "${out}${err}")
if(rc OR ours)
  message(FATAL_ERROR "systemd-analyze verify rejects the units (${rc}):\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify accepts ${units}")

# Hardening: systemd's own rating of each unit's exposure (0 best, 10 worst)
# stays below 3.0. The offline check needs no running systemd.
foreach(unit ${units})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SYSTEMD_LOG_COLOR=0
                          ${ANALYZE} security --offline=yes --no-pager ${unit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT out MATCHES "Overall exposure level for [^:]+: ([0-9]+)\\.([0-9])")
    message(FATAL_ERROR "systemd-analyze security ${unit} gives no exposure (${rc}):\n${out}${err}")
  endif()
  get_filename_component(name ${unit} NAME)
  set(figure "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_1 GREATER_EQUAL 3)
    message(FATAL_ERROR "${name}: exposure ${figure}, not below 3.0:\n${out}")
  endif()
  message(STATUS "${name}: exposure ${figure}")
endforeach()
