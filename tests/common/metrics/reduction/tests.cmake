# Tests of common/metrics/reduction (append lines only).
darnu_add_test(test_metrics_reduction SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ReductionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessDataReductionTest.cpp)
darnu_add_test(test_metrics_disk_io_reduction SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/DiskIOReductionTest.cpp)
