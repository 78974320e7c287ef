# Tests of system/linux/pods (append lines only).
darnu_add_test(test_pod SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodTest.cpp)
darnu_add_test(test_pod_factory SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodFactoryTest.cpp)
