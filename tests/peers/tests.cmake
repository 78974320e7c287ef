# Test peers: a ZooKeeper launcher script, a Kafka-protocol test broker and the
# helpers that start them for peer tests (with an operator's ZooKeeper session),
# plus a test of the peers themselves.

add_executable(darnu-test-broker ${CMAKE_CURRENT_LIST_DIR}/KafkaTestBroker.cpp)
target_link_libraries(darnu-test-broker PRIVATE ${RDKAFKA_LIB} Threads::Threads)

# Peer tests link this library to start ZooKeeper and the test broker.
add_library(darnu_test_peers STATIC ${CMAKE_CURRENT_LIST_DIR}/Peers.cpp)
target_include_directories(darnu_test_peers PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(darnu_test_peers PUBLIC ${RDKAFKAXX_LIB} ${RDKAFKA_LIB} ${ZOOKEEPER_LIB} Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(darnu_test_peers PRIVATE THREADED
  DARNU_ZK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/zookeeper.sh"
  DARNU_TEST_BROKER="$<TARGET_FILE:darnu-test-broker>")
add_dependencies(darnu_test_peers darnu-test-broker)

# The ZooKeeper cases start and restart a JVM server.
darnu_add_test(test_peers LABEL peer TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeersTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB} ${ZOOKEEPER_LIB})
target_compile_definitions(test_peers PRIVATE THREADED)

# The broker is a peer, not under test, and librdkafka's mock cluster does not
# start under ThreadSanitizer: the tsan build keeps it uninstrumented.
if(DARNU_TSAN)
  target_compile_options(darnu-test-broker PRIVATE -fno-sanitize=thread)
  target_link_options(darnu-test-broker PRIVATE -fno-sanitize=thread)
endif()
