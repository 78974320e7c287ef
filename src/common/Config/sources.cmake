# Sources of common/Config.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineArgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SecretOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PropertyFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuidConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZookeeperConfigFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KafkaConfigFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonConfigFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Conversion.cpp)
