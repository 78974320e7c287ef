# Sources of common/metrics (append lines only).
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Metric.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Property.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Diff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CollectionType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricGroupDescription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricGroup.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/reduction/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/workload/sources.cmake)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TopN.cpp)
