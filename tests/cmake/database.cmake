murvo_test(mysql_client_test ${CMAKE_CURRENT_LIST_DIR}/../mysql_client_test.cc)
