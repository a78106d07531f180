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

# The alerting rules operators start from: valid, and doing what their tests
# say (Debian's promtool, installed with prometheus by scripts/setup.sh);
# each with its for, severity, annotations and a runbook in operations.md,
# and tested firing and not firing.
add_test(NAME prometheus_rules_lint
  COMMAND ${CMAKE_COMMAND} -DRULES=${PROJECT_SOURCE_DIR}/docs/prometheus/rtstat-rules.yml
          -DRULES_TEST=${PROJECT_SOURCE_DIR}/docs/prometheus/rtstat-rules.test.yml
          -DGUIDE=${PROJECT_SOURCE_DIR}/docs/operations.md
          -P ${CMAKE_CURRENT_SOURCE_DIR}/docs/alert_rules.cmake)
set_tests_properties(prometheus_rules_lint PROPERTIES LABELS "unit" TIMEOUT 60)
find_program(PROMTOOL promtool)
if(PROMTOOL)
  set(RULES_DIR ${PROJECT_SOURCE_DIR}/docs/prometheus)
  add_test(NAME prometheus_rules_check COMMAND ${PROMTOOL} check rules ${RULES_DIR}/rtstat-rules.yml)
  add_test(NAME prometheus_rules_test COMMAND ${PROMTOOL} test rules rtstat-rules.test.yml
           WORKING_DIRECTORY ${RULES_DIR})
  set_tests_properties(prometheus_rules_check prometheus_rules_test PROPERTIES LABELS "unit" TIMEOUT 120)
else()
  message(WARNING "promtool not found: the alerting rules are not tested (run scripts/setup.sh)")
endif()

# The units' system call filters let the services work: each service runs
# under strace (rtstatd through a store, HTTP, audits, a watch's queries and
# its stop) and makes no call outside its unit's SystemCallFilter=. The
# sanitizers make calls of their own: normal builds only.
if(NOT RTSTAT_ASAN AND NOT RTSTAT_TSAN AND TARGET rtstatd AND TARGET rtstat-watch)
  add_test(NAME unit_syscall_filters
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/dist/unit_syscalls.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/bin ${PROJECT_BINARY_DIR}/unit-syscalls)
  set_tests_properties(unit_syscall_filters PROPERTIES LABELS "live" TIMEOUT 180
    SKIP_REGULAR_EXPRESSION "SKIPPED: ")
endif()
