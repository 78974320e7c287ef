# Tests of common/ZooKeeper, against a real ZooKeeper server.
# A case starts a ZooKeeper server (a JVM), some twice: on a busy machine that
# alone can take a minute or more.
darnu_add_test(test_common_zookeeper LABEL peer TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientTest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(test_common_zookeeper PRIVATE THREADED)
