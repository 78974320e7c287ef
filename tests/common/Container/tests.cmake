# Tests of common/Container.
darnu_add_test(test_common_container SOURCES ${CMAKE_CURRENT_LIST_DIR}/SplitStringTest.cpp)
