# Sources of the Linux library, one include per area.
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FileSystemPrefix.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/utility/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/proc/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/proc/mount/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/proc/nfs/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/groups/sources.cmake)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/HeartBeat.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MetricGroupFactory.cpp)
