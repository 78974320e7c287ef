# Tests of system/linux/groups (append lines only).
darnu_add_test(test_group_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroupTest.cpp)
darnu_add_test(test_group_nfs SOURCES ${CMAKE_CURRENT_LIST_DIR}/NfsGroupTest.cpp)
darnu_add_test(test_group_nfs_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/NfsIOGroupTest.cpp)
darnu_add_test(test_group_disk_inventory SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskInventoryGroupTest.cpp)
darnu_add_test(test_group_process_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataGroupTest.cpp)
darnu_add_test(test_group_process_data_post SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataPostProcessTest.cpp)
