# Sources of common/properties.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VirtualizationType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuID.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VirtualizationDetector.cpp)
