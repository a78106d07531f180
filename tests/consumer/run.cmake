# Installs the build tree into a scratch prefix (not the configured one), then
# uses the installed package the ways a user does: a CMake project through
# find_package, a plain compiler call through pkg-config, the installed
# rtstat-replay, and what an operator gets: the live programs, their manual
# pages, the guides, the systemd units and the example configuration. No
# library path is set in the environment: the programs must find the
# installed libraries by themselves.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX (the C++ compiler).
file(REMOVE_RECURSE ${WORK_DIR})

# The README shows this program: the two must not drift apart.
file(READ ${SOURCE_DIR}/main.cpp program)
file(READ ${SOURCE_DIR}/../../README.md readme)
string(FIND "${program}" "#include" at)
string(SUBSTRING "${program}" ${at} -1 program)
string(FIND "${readme}" "```cpp\n${program}```" found)
if(found EQUAL -1)
  message(FATAL_ERROR "README.md does not show tests/consumer/main.cpp as its embedding example")
endif()

set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(run ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
# Each installed program runs for at most 60 s: one that hangs is killed, and
# rc then holds "Process terminated due to timeout", which the checks below
# print as the failure.

# 1. find_package.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${run} ${WORK_DIR}/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()

# 2. pkg-config: the flags must name the prefix the package was installed to.
file(GLOB pcfile ${prefix}/*/pkgconfig/rtstat.pc ${prefix}/*/*/pkgconfig/rtstat.pc)
if(NOT pcfile)
  message(FATAL_ERROR "rtstat.pc was not installed below ${prefix}")
endif()
get_filename_component(pcdir ${pcfile} DIRECTORY)
set(pkgconfig ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config)
execute_process(COMMAND ${pkgconfig} --cflags --libs rtstat
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${pkgconfig} --variable=libdir rtstat
  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc OR NOT flags MATCHES "-lrtstat" OR NOT libdir)
  message(FATAL_ERROR "pkg-config does not resolve rtstat: ${rc} ${flags}")
endif()
get_filename_component(libdir ${libdir} REALPATH)
get_filename_component(reallib ${pcdir}/.. REALPATH)
if(NOT libdir STREQUAL reallib)
  message(FATAL_ERROR "rtstat.pc names ${libdir}, not the installed ${reallib}")
endif()
set(flagtext "${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc
  ${flags} -Wl,-rpath,${libdir} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer through pkg-config failed: ${rc}")
endif()
execute_process(COMMAND ${run} ${WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer built through pkg-config failed: ${rc}")
endif()

# 3. The installed program starts and plays a scenario.
if(EXISTS ${prefix}/bin/rtstat-replay)
  file(WRITE ${WORK_DIR}/scenario.jsonl
    "{\"op\":\"table\",\"set\":[{\"listId\":1,\"ne\":\"ne1\",\"level\":2}]}\n"
    "{\"op\":\"start\",\"sendTask\":false}\n"
    "{\"op\":\"getNEAlarmInfo\",\"fdn\":\"ne1\"}\n"
    "{\"op\":\"stop\"}\n")
  execute_process(COMMAND ${run} ${prefix}/bin/rtstat-replay ${WORK_DIR}/scenario.jsonl
    TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc OR NOT out MATCHES "\"cells\":\\[\\[1,1,2\\]\\]")
    message(FATAL_ERROR "the installed rtstat-replay failed: ${rc}\n${out}${err}")
  endif()
endif()
# 4. What an operator runs. Each program that the tree built starts from the
# prefix and has a manual page that renders without a warning.
find_program(MAN man)
foreach(prog rtstat-replay rtstatd rtstat-watch)
  if(NOT EXISTS ${BUILD_DIR}/bin/${prog})
    continue()
  endif()
  execute_process(COMMAND ${run} ${prefix}/bin/${prog} --help
    TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc OR NOT out MATCHES "^usage: ${prog} ")
    message(FATAL_ERROR "the installed ${prog} --help failed: ${rc}\n${out}${err}")
  endif()
  set(page ${prefix}/share/man/man1/${prog}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "no manual page ${page}")
  endif()
  if(MAN)
    # man -l formats the file with groff's warnings on; any word on standard
    # error is a fault of the page.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=
                            ${MAN} --warnings=w -E UTF-8 -l ${page}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc OR NOT err STREQUAL "" OR NOT out MATCHES "NAME\n +${prog} +- ")
      message(FATAL_ERROR "man -l ${page} does not render cleanly: ${rc}\n${err}\n${out}")
    endif()
    # The sections an operator looks for, each with some text.
    foreach(section SYNOPSIS OPTIONS "EXIT STATUS" SIGNALS FILES EXAMPLES)
      if(NOT out MATCHES "\n${section}\n +[^ \n]")
        message(FATAL_ERROR "man -l ${page} has no section ${section}:\n${out}")
      endif()
    endforeach()
  endif()
endforeach()
if(EXISTS ${BUILD_DIR}/bin/rtstatd)
  foreach(f include/rtstat/host/StatisticService.idl include/rtstat/host/NEStatus.idl
            share/doc/rtstat/README.md share/doc/rtstat/live.md share/doc/rtstat/watch.md
            share/doc/rtstat/deployment.md share/doc/rtstat/scenario-format.md share/doc/rtstat/audit.md
            share/doc/rtstat/operations.md share/doc/rtstat/prometheus/rtstat-rules.yml
            share/doc/rtstat/examples/walkthrough.jsonl
            lib/systemd/system/rtstatd.service lib/systemd/system/rtstat-names.service
            lib/systemd/system/rtstat-events.service
            share/rtstat/rtstatd.conf share/rtstat/start.jsonl)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "${f} was not installed below ${prefix}")
    endif()
  endforeach()
  # The unit and the configuration name the prefix installed to.
  file(READ ${prefix}/lib/systemd/system/rtstatd.service unit)
  if(NOT unit MATCHES "\nExecStart=${prefix}/bin/rtstatd --config /etc/rtstat/rtstatd.conf\n")
    message(FATAL_ERROR "rtstatd.service does not run ${prefix}/bin/rtstatd:\n${unit}")
  endif()
  # rtstatd takes the example configuration (and opens the feed it names);
  # a store in a directory that does not exist then ends it, saying so.
  execute_process(COMMAND ${run} ${prefix}/bin/rtstatd --config ${prefix}/share/rtstat/rtstatd.conf
                          --store ${WORK_DIR}/missing/alarms.db
    TIMEOUT 60 RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "the directory ${WORK_DIR}/missing does not exist")
    message(FATAL_ERROR "rtstatd with the example configuration: ${rc}\n${err}")
  endif()
endif()
message(STATUS "installed package works; pkg-config: ${flagtext}")
