# Secrets on every failure path of the three programs, run as processes; and long runs of the
# watchdog and the scheduler that watch descriptors and memory.
murvo_test(secrets_test secrets_test.cc)
target_compile_definitions(secrets_test PRIVATE
  MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>"
  MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>"
  MURVO_CHANNELCTL_BIN="$<TARGET_FILE:channelctl>")
add_dependencies(secrets_test murvonode channelnode channelctl)

murvo_test(soak_test soak_test.cc)
target_link_libraries(soak_test PRIVATE murvonode_lib murvo_probe_standin murvo_telegram_standin)
