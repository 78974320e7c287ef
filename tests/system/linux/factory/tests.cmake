# Tests of the metric group factory.
darnu_add_test(test_system_factory LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MetricGroupFactoryTest.cpp)
