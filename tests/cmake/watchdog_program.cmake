# The watchdog's loop: cycles that cannot complete, their alerts, /healthz and counters.
murvo_test(cycle_failures_test ${CMAKE_CURRENT_LIST_DIR}/../cycle_failures_test.cc)
murvo_test(watchdog_program_test ${CMAKE_CURRENT_LIST_DIR}/../watchdog_program_test.cc)
