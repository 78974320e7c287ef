# Tests of common/Http.
darnu_add_test(test_common_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpClientTest.cpp)
