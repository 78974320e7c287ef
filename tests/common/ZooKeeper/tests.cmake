# Tests of common/ZooKeeper, against a real ZooKeeper server.
darnu_add_test(test_common_zookeeper LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientTest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(test_common_zookeeper PRIVATE THREADED)
