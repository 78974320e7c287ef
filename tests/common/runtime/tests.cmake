# Tests of the collector runtime: heartbeat record, process data settings,
# configuration step, termination signals; and, against real peers, the
# runtime tools' ZooKeeper wait and the heartbeat path through Kafka.

# Stand-in for the agent's main thread that the signal tests run as a child.
add_executable(darnu_signal_child ${CMAKE_CURRENT_LIST_DIR}/SignalChild.cpp)
target_link_libraries(darnu_signal_child PRIVATE darnu_common darnu_system)

darnu_add_test(test_common_runtime LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/HeartBeatTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProcessDataConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConfigurationDocumentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SignalTest.cpp)
target_compile_definitions(test_common_runtime PRIVATE DARNU_SIGNAL_CHILD="$<TARGET_FILE:darnu_signal_child>")
add_dependencies(test_common_runtime darnu_signal_child)

# Each case starts a ZooKeeper server (a JVM), some two or a restart.
darnu_add_test(test_common_runtime_peer LABEL peer TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriverToolsPeerTest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(test_common_runtime_peer PRIVATE THREADED)

# What wakes the supervision loop's sleep, one event at a time.
darnu_add_test(test_common_runtime_wakeup LABEL peer TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriverWakeupTest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(test_common_runtime_wakeup PRIVATE THREADED)
