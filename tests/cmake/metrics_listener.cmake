# The metrics listener against hostile clients, in process and in front of a real watchdog.
murvo_test(metrics_listener_test ${CMAKE_CURRENT_LIST_DIR}/../metrics_listener_test.cc)
target_compile_definitions(metrics_listener_test PRIVATE MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>")
add_dependencies(metrics_listener_test channelnode)
