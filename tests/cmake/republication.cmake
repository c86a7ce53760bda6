# A republication cut short by the database, and concurrent swaps, through the library and channelctl.
murvo_test(republication_failure_test ${CMAKE_CURRENT_LIST_DIR}/../republication_failure_test.cc)
target_compile_definitions(republication_failure_test PRIVATE MURVO_CHANNELCTL_BIN="$<TARGET_FILE:channelctl>")
add_dependencies(republication_failure_test channelctl)
