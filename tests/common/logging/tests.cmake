# Tests of common/logging.
darnu_add_test(test_common_logging LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogFileSinkTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogSyslogTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ValidateWriteableDirectoryTest.cpp)
