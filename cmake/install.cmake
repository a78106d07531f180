# Installation: the two libraries with their headers, rtstat-replay, a CMake
# package (find_package(rtstat) with targets rtstat::rtstat and
# rtstat::rtstat_host) and a pkg-config file.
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

if(TARGET rtstat-replay)
  install(TARGETS rtstat-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT rtstatTargets NAMESPACE rtstat:: DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rtstatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rtstatConfig.cmake
  INSTALL_DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rtstatConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rtstatConfig.cmake ${PROJECT_BINARY_DIR}/rtstatConfigVersion.cmake
  DESTINATION ${RTSTAT_CMAKE_INSTALL_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/rtstat.pc.in ${PROJECT_BINARY_DIR}/rtstat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rtstat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
