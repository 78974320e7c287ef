# Tests of e2e.
darnu_add_test(e2e_command_line_test LABEL e2e SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineE2ETest.cpp)

# The agent end to end against a real ZooKeeper and the test broker. Three
# cases (CPU records, container and pod records, plug-in records) wait for the
# real first send pass (about 100 s), the plug-in case also for the monitor's
# next 60 s rescan, hence the time limit.
darnu_add_test(e2e_agent_test LABEL peer TIMEOUT 400 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AgentE2ETest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(e2e_agent_test PRIVATE THREADED)
add_dependencies(e2e_agent_test darnu-collector)

darnu_add_test(e2e_metric_dump_test LABEL e2e SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MetricDumpE2ETest.cpp
  LIBS ${ZOOKEEPER_LIB})
target_compile_definitions(e2e_metric_dump_test PRIVATE THREADED)

# Prints the records of a topic; scripts/run-local reads the agent's output
# back with it.
add_executable(darnu-read-topic ${CMAKE_CURRENT_LIST_DIR}/ReadTopic.cpp)
target_link_libraries(darnu-read-topic PRIVATE darnu_test_peers)
