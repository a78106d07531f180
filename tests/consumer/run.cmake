# Installs the build tree into a scratch prefix (not the configured one), then
# uses the installed package the three ways a user does: a CMake project
# through find_package, a plain compiler call through pkg-config, and the
# installed rtstat-replay. No library path is set in the environment: the
# programs must find the installed libraries by themselves.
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
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc OR NOT out MATCHES "\"cells\":\\[\\[1,1,2\\]\\]")
    message(FATAL_ERROR "the installed rtstat-replay failed: ${rc}\n${out}${err}")
  endif()
endif()
message(STATUS "installed package works; pkg-config: ${flagtext}")
