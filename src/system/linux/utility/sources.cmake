# Sources of system/linux/utility.
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Uname.cpp)
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OSRelease.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PageSize.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NetworkAdapterAttributes.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MetricDump.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FileSystemCapacity.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Utils.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CGroupDirectories.cpp)
