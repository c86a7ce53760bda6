# The daemons' metrics: the registry and its listener, and a real Prometheus scraping a watchdog.
murvo_test(metrics_registry_test ${CMAKE_CURRENT_LIST_DIR}/../metrics_registry_test.cc)

murvo_test(metrics_daemon_test ${CMAKE_CURRENT_LIST_DIR}/../metrics_daemon_test.cc)
target_compile_definitions(metrics_daemon_test PRIVATE MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>"
                                                       MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>")
add_dependencies(metrics_daemon_test channelnode murvonode)

murvo_test(metrics_counting_test ${CMAKE_CURRENT_LIST_DIR}/../metrics_counting_test.cc)
target_link_libraries(metrics_counting_test PRIVATE murvonode_lib)
