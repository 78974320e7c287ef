# Tests of e2e.
darnu_add_test(e2e_command_line_test LABEL e2e SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineE2ETest.cpp)
