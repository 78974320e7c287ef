# Tests of the pod metadata source (append lines only).
darnu_add_test(test_pod_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodMetaDataFactoryTest.cpp)
