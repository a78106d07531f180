# Installation: the two libraries with their headers, the programs, a CMake
# package (find_package(rtstat) with targets rtstat::rtstat and
# rtstat::rtstat_host), a relocatable pkg-config file, the guides, and what
# an operator runs the live stack with (dist/: manual pages, systemd units,
# the example configuration).
include(CMakePackageConfigHelpers)

set(RTSTAT_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/rtstat)
set(RTSTAT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rtstat)

install(TARGETS rtstat_host rtstat EXPORT rtstatTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(d host model ne link board process query event)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${d}/ DESTINATION ${RTSTAT_INCLUDE_INSTALL_DIR}/${d}
    FILES_MATCHING PATTERN "*.h" PATTERN "*.idl")
endforeach()
install(FILES ${IDL_OUT}/NEStatus.hh DESTINATION ${RTSTAT_INCLUDE_INSTALL_DIR}/host)

# The programs; their RPATH ($ORIGIN/../lib) finds the libraries installed
# beside them.
foreach(prog rtstat-replay rtstatd rtstat-watch)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT rtstatTargets NAMESPACE rtstat:: DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rtstatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rtstatConfig.cmake
  INSTALL_DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rtstatConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rtstatConfig.cmake ${PROJECT_BINARY_DIR}/rtstatConfigVersion.cmake
  DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})

# The pkg-config file finds the prefix from its own place (relocatable): the
# prefix given to `cmake --install --prefix` need not be the configured one.
set(RTSTAT_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(RTSTAT_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(RTSTAT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH rel "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(RTSTAT_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
foreach(v LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${RTSTAT_PC_${v}}")
    set(RTSTAT_PC_${v} "\${prefix}/${RTSTAT_PC_${v}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/rtstat.pc.in ${PROJECT_BINARY_DIR}/rtstat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rtstat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The user's guides (share/doc/rtstat): the README, the scenario language,
# embedding, the live stack, and the examples they play.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(doc scenario-format.md embedding.md live.md watch.md audit.md deployment.md operations.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
# The alerting rules operators start from (operations.md).
install(FILES ${PROJECT_SOURCE_DIR}/docs/prometheus/rtstat-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/examples/walkthrough.jsonl
              ${PROJECT_SOURCE_DIR}/examples/alarm-storm.jsonl
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The manual pages, the systemd units and the example configuration.
add_subdirectory(${PROJECT_SOURCE_DIR}/dist ${PROJECT_BINARY_DIR}/dist)
