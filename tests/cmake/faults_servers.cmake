# Faults injected by stopping and starting database and Redis servers of the tests' own.
murvo_test(fault_servers_test ${CMAKE_CURRENT_LIST_DIR}/../fault_servers_test.cc)
target_link_libraries(fault_servers_test PRIVATE murvonode_lib)
target_compile_definitions(fault_servers_test PRIVATE MURVO_CHANNELCTL_BIN="$<TARGET_FILE:channelctl>")
add_dependencies(fault_servers_test channelctl)

# Node swaps meeting binary log formats, held row locks, lock wait time-outs, deadlocks and lost
# sessions, on a database server of the test's own.
murvo_test(node_swap_faults_test ${CMAKE_CURRENT_LIST_DIR}/../node_swap_faults_test.cc)
