# Tests of system/linux/groups (append lines only).
darnu_add_test(test_group_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroupTest.cpp)
darnu_add_test(test_group_system_properties SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemPropertyGroupTest.cpp)
darnu_add_test(test_group_system_properties_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemPropertiesKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
