# The probe scheduler's verdict: the probe service client, the verdict itself, and the whole
# program run against stand-ins for the probe service and Telegram.
murvo_test(probe_client_test probe_client_test.cc)
target_link_libraries(probe_client_test PRIVATE murvonode_lib)

murvo_test(verdict_test verdict_test.cc)
target_link_libraries(verdict_test PRIVATE murvonode_lib)

murvo_test(murvonode_e2e_test murvonode_e2e_test.cc)
target_compile_definitions(murvonode_e2e_test PRIVATE MURVO_MURVONODE_BIN="$<TARGET_FILE:murvonode>")
add_dependencies(murvonode_e2e_test murvonode)
