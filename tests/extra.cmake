# The installed package, as an integrator's project uses it.
add_test(NAME install_consumer
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
          -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-check
          -DCXX=${CMAKE_CXX_COMPILER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(install_consumer PROPERTIES LABELS "install" TIMEOUT 900
  FIXTURES_SETUP rtstat_installed)
# The installed systemd units, as systemd reads them.
add_test(NAME install_units
  COMMAND ${CMAKE_COMMAND} -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-check
          -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/units.cmake)
set_tests_properties(install_units PROPERTIES LABELS "install" TIMEOUT 120
  FIXTURES_REQUIRED rtstat_installed SKIP_REGULAR_EXPRESSION "SKIPPED: ")

# The end-to-end tests run the program itself.
if(TARGET test_tools AND TARGET rtstat-replay)
  add_dependencies(test_tools rtstat-replay)
endif()

# The storm generator answers --help and still writes the storm in the
# repository, byte for byte.
find_program(PYTHON3 python3)
if(PYTHON3)
  add_test(NAME make_storm_help COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/examples/make_storm.py --help)
  set_tests_properties(make_storm_help PROPERTIES LABELS "unit" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "usage: make_storm.py .*--output")
  add_test(NAME make_storm_output
    COMMAND sh -c "\"$0\" \"$1\" --output \"$2\" && cmp \"$2\" \"$3\""
            ${PYTHON3} ${PROJECT_SOURCE_DIR}/examples/make_storm.py
            ${PROJECT_BINARY_DIR}/alarm-storm.jsonl ${PROJECT_SOURCE_DIR}/examples/alarm-storm.jsonl)
  set_tests_properties(make_storm_output PROPERTIES LABELS "unit" TIMEOUT 120)
endif()
