# Tests of system/linux/groups (append lines only).
darnu_add_test(test_group_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroupTest.cpp)
darnu_add_test(test_group_nfs SOURCES ${CMAKE_CURRENT_LIST_DIR}/NfsGroupTest.cpp)
darnu_add_test(test_group_nfs_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/NfsIOGroupTest.cpp)
darnu_add_test(test_group_disk_inventory SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskInventoryGroupTest.cpp)
darnu_add_test(test_group_network SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkGroupTest.cpp)
darnu_add_test(test_group_mounts SOURCES ${CMAKE_CURRENT_LIST_DIR}/MountGroupsTest.cpp)
darnu_add_test(test_group_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinuxMemoryGroupTest.cpp)
darnu_add_test(test_group_disk_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/IOGroupTest.cpp)
darnu_add_test(test_group_kernel SOURCES ${CMAKE_CURRENT_LIST_DIR}/KernelGroupsTest.cpp)
darnu_add_test(test_group_host_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostGroupsKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_group_system_properties SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemPropertyGroupTest.cpp)
darnu_add_test(test_group_system_properties_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemPropertiesKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_group_docker_base SOURCES ${CMAKE_CURRENT_LIST_DIR}/DockerCGroupTest.cpp)
darnu_add_test(test_group_docker_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/DockerCPUGroupTest.cpp)
darnu_add_test(test_group_docker_families SOURCES ${CMAKE_CURRENT_LIST_DIR}/DockerGroupFamiliesTest.cpp)
darnu_add_test(test_group_containers_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContainerGroupsKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
darnu_add_test(test_group_pod_base SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodGroupTest.cpp)
darnu_add_test(test_group_pod_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodCPUGroupTest.cpp)
darnu_add_test(test_group_container_properties SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContainerPropertyGroupTest.cpp)
darnu_add_test(test_group_pod_properties SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodPropertyGroupTest.cpp)
darnu_add_test(test_group_property_scheduler SOURCES ${CMAKE_CURRENT_LIST_DIR}/PropertyGroupsSchedulerTest.cpp)
darnu_add_test(test_group_process_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataGroupTest.cpp)
darnu_add_test(test_group_process_data_post SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataPostProcessTest.cpp)
darnu_add_test(test_group_pod_families SOURCES ${CMAKE_CURRENT_LIST_DIR}/PodGroupFamiliesTest.cpp)
darnu_add_test(test_group_network_twins SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkTwinsTest.cpp)
darnu_add_test(test_group_cgroup_churn SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGroupChurnTest.cpp)
