# The daemons as operators meet them: command lines, settings warnings, --check-config.
foreach(name command_line_test config_check_test)
  murvo_test(${name} ${CMAKE_CURRENT_LIST_DIR}/../${name}.cc)
  target_compile_definitions(${name} PRIVATE
    MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>"
    MURVO_CHANNELNODE_BIN="$<TARGET_FILE:channelnode>"
    MURVO_CHANNELCTL_BIN="$<TARGET_FILE:channelctl>")
  add_dependencies(${name} murvonode channelnode channelctl)
endforeach()
target_link_libraries(config_check_test PRIVATE murvonode_lib)
