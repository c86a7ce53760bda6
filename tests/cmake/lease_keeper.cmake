murvo_test(lease_keeper_test ${CMAKE_CURRENT_LIST_DIR}/../lease_keeper_test.cc)
