# Tests of common/Kafka and common/Config/Collection.
darnu_add_test(test_kafka_settings LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KafkaSettingsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CacheFileTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageCacheTest.cpp)
darnu_add_test(test_kafka_client LABEL peer SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KafkaClientTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TsanC11Threads.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
