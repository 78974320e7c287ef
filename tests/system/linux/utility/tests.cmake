darnu_add_test(test_system_utility SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostIdentityTest.cpp)
darnu_add_test(test_systemd_services SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemdServicesTest.cpp)
