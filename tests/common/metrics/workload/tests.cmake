# Tests of common/metrics/workload (append lines only).
darnu_add_test(test_metrics_workload SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/WorkloadTest.cpp)
