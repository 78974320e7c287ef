# Tests of common.
darnu_add_test(test_common_kvreader SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyValueFileReaderTest.cpp)
