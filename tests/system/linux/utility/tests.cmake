darnu_add_test(test_system_utility SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostIdentityTest.cpp)
