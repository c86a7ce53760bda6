# Many swaps at once from the probe scheduler and the watchdog, and inputs that hold every kind
# of awkward text, against the real servers.
murvo_test(storm_test ${CMAKE_CURRENT_LIST_DIR}/../storm_test.cc)
target_link_libraries(storm_test PRIVATE murvonode_lib)

murvo_test(bad_input_test ${CMAKE_CURRENT_LIST_DIR}/../bad_input_test.cc)
target_link_libraries(bad_input_test PRIVATE murvonode_lib)
target_compile_definitions(bad_input_test PRIVATE MURVO_CHANNELCTL_BIN="$<TARGET_FILE:channelctl>")
add_dependencies(bad_input_test channelctl)
