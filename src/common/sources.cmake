# Sources of the platform-neutral library, one include per area.
include(${CMAKE_CURRENT_LIST_DIR}/logging/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Config/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/utils/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Container/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Math/sources.cmake)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/KeyValueFileReader.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/metrics/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ZooKeeper/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Config/Collection/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Kafka/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Plugin/sources.cmake)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MetricGroupScheduler.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Plugin/InstanceMetadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HeartBeatBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SignalControlUtilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DriverTools.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/groups/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Http/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/EC2/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Azure/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Google/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/properties/sources.cmake)
