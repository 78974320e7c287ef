# Sources of system/linux/pods: pod metadata from the Kubernetes tool.
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PodMetaData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PodMetaDataFactory.cpp)
