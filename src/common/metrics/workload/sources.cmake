# Sources of common/metrics/workload (append lines only).
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Workload.cpp)
