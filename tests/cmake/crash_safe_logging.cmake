# Both daemons under the journal's logging configuration, with standard output a pipe.
murvo_test(crash_safe_logging_test ${CMAKE_CURRENT_LIST_DIR}/../crash_safe_logging_test.cc)
target_compile_definitions(crash_safe_logging_test PRIVATE
  MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>"
  MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>")
add_dependencies(crash_safe_logging_test murvonode channelnode)
