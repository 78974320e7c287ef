# Tests of common/Config.
darnu_add_test(config_command_line_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineArgsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UtilitiesTest.cpp)
