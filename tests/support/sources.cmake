# Test support sources.
target_sources(darnu_test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LogCapture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TempDir.cpp)
target_sources(darnu_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/LoopbackServer.cpp)
