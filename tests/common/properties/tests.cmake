# Tests of the cloud metadata readers and the virtualization detection.
darnu_add_test(test_common_cloud_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudMetaDataTest.cpp)
darnu_add_test(test_common_virtualization SOURCES ${CMAKE_CURRENT_LIST_DIR}/VirtualizationDetectorTest.cpp)
