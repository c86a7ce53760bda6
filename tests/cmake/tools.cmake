murvo_test(tools_test tools_test.cc)
target_link_libraries(tools_test PRIVATE murvo_probe_standin murvo_telegram_standin)
target_compile_definitions(tools_test PRIVATE
  MURVO_PROBE_STANDIN_BIN="$<TARGET_FILE:murvo-probe-standin>"
  MURVO_TELEGRAM_STANDIN_BIN="$<TARGET_FILE:murvo-telegram-standin>")
add_dependencies(tools_test murvo-probe-standin murvo-telegram-standin)
