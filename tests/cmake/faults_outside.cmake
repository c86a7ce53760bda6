# Faults of the outside services and the health pages: the probe service, the Telegram API and
# the watchdog's HEAD probes against servers that hang, hang up, flood, trickle or redirect.
murvo_test(fault_outside_services_test ${CMAKE_CURRENT_LIST_DIR}/../fault_outside_services_test.cc)
target_link_libraries(fault_outside_services_test PRIVATE murvonode_lib)
