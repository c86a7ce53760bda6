murvo_test(health_prober_test ${CMAKE_CURRENT_LIST_DIR}/../health_prober_test.cc)
murvo_test(descriptor_limit_test ${CMAKE_CURRENT_LIST_DIR}/../descriptor_limit_test.cc)
murvo_test(descriptor_shortage_test ${CMAKE_CURRENT_LIST_DIR}/../descriptor_shortage_test.cc)
