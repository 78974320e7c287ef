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

# The agent against hostile input and awkward endings (bytes that are not
# UTF-8, the end of the run time, a data buffer it may not create, plug-in
# output past its limits, a metadata service that never answers), against a
# real ZooKeeper and the test broker.
darnu_add_test(e2e_hardening_test LABEL peer TIMEOUT 300 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/HardeningE2ETest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetadataE2ETest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(e2e_hardening_test PRIVATE THREADED)
add_dependencies(e2e_hardening_test darnu-collector)

# Serves FUSE file systems that never answer or answer late, in a private
# mount namespace, to the command it runs.
add_executable(darnu-hanging-fuse ${CMAKE_CURRENT_LIST_DIR}/HangingFuse.cpp)

# The agent with mounted file systems whose statfs never returns or answers
# late, against a real ZooKeeper and the test broker. One case waits for the
# real first send pass (about 100 s), hence the time limit.
darnu_add_test(e2e_hung_fs_test LABEL peer TIMEOUT 240 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/HungFileSystemE2ETest.cpp
  LIBS darnu_test_peers ${ZOOKEEPER_LIB})
target_compile_definitions(e2e_hung_fs_test PRIVATE THREADED
  DARNU_HANGING_FUSE_PATH="$<TARGET_FILE:darnu-hanging-fuse>")
add_dependencies(e2e_hung_fs_test darnu-collector darnu-hanging-fuse)
