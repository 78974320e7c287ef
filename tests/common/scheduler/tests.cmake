# Tests of the metric group scheduler (append lines only).
darnu_add_test(test_common_scheduler SOURCES ${CMAKE_CURRENT_LIST_DIR}/MetricGroupSchedulerTest.cpp)
darnu_add_test(test_scheduler_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SchedulerKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_scheduler_kafka_nfs_disk LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NfsDiskSchedulerKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_mount_network_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MountNetworkKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_scheduler_kafka_process_data LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataSchedulerKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_scheduler_wakeup SOURCES ${CMAKE_CURRENT_LIST_DIR}/SchedulerWakeupTest.cpp)
