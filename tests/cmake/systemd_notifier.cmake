# The daemons' readiness and watchdog pings: the notifier alone, and each real daemon talking to a
# notification socket of the test's own.
murvo_test(systemd_notifier_test ${CMAKE_CURRENT_LIST_DIR}/../systemd_notifier_test.cc)
murvo_test(systemd_notify_daemon_test ${CMAKE_CURRENT_LIST_DIR}/../systemd_notify_daemon_test.cc)
target_compile_definitions(systemd_notify_daemon_test PRIVATE MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>"
                                                              MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>")
add_dependencies(systemd_notify_daemon_test channelnode murvonode)
