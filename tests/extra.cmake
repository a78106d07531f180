# The installed package, as an integrator's project uses it.
add_test(NAME install_consumer
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
          -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-check
          -DCXX=${CMAKE_CXX_COMPILER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(install_consumer PROPERTIES LABELS "install" TIMEOUT 900)

# The end-to-end tests run the program itself.
if(TARGET test_tools AND TARGET rtstat-replay)
  add_dependencies(test_tools rtstat-replay)
endif()
