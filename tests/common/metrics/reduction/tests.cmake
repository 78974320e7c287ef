# Tests of common/metrics/reduction (append lines only).
darnu_add_test(test_metrics_reduction SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ReductionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessDataReductionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdentifierReductionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TreeReductionTest.cpp)
target_sources(test_metrics_reduction PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NamedReductionTest.cpp)
