# Sources of common/Kafka: the producer client with its send thread, the
# delivery report and event callbacks, and the disk cache of messages.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KafkaMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaDeliveryReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaSendRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CacheFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaUserOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaClient.cpp)
target_link_libraries(darnu_common PUBLIC ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
