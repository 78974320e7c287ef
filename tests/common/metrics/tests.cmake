# Tests of common/metrics (append lines only).
darnu_add_test(test_common_metrics SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MetricTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricGroupTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricGroupDescriptionTest.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/reduction/tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/workload/tests.cmake)
darnu_add_test(test_metrics_topn SOURCES ${CMAKE_CURRENT_LIST_DIR}/TopNTest.cpp)
