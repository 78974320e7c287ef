# Tests of system/linux/docker and the cgroup readers (append lines only).
darnu_add_test(test_cgroup_utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGroupUtilsTest.cpp)
darnu_add_test(test_docker_container SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContainerTest.cpp)
darnu_add_test(test_docker_container_factory SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContainerFactoryTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricDumpContainersTest.cpp)
darnu_add_test(test_cgroup_real_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGroupRealHostTest.cpp)
darnu_add_test(test_discovery_churn SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryChurnTest.cpp)
