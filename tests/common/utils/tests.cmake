# Tests of common/utils.
darnu_add_test(test_common_utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/UtilsTest.cpp)
darnu_add_test(test_common_json_text SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/JsonTextTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonTextSourcesTest.cpp)
darnu_add_test(test_common_wakeup SOURCES ${CMAKE_CURRENT_LIST_DIR}/WakeupTest.cpp)
