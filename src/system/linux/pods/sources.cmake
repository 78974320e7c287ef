# Sources of system/linux/pods.
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Pod.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodFactory.cpp)
