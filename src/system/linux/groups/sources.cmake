# Sources of the host metric groups (append lines only).
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NfsGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NfsIOGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DiskInventoryGroup.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DiskSpaceGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileSystemGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/LinuxMemoryGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/KernelQueueGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/KernelDetailsGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/IOGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SystemPropertyGroup.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DockerCGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DockerCPUGroup.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CGroupCycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodCPUGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ContainerPropertyGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PodPropertyGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcessDataGroup.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CGroupInstances.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DockerMemoryGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DockerDiskIOGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DockerNetworkIOGroup.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PodMemoryGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodDiskIOGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodNetworkIOGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CGroupItemGroup.cpp)
