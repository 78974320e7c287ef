# Sources of common/Config/Collection: the data buffer and streaming settings.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataBufferConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataSteamingConfig.cpp)
# The process data and workload settings.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WorkloadTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WorkloadConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessDataConfig.cpp)
