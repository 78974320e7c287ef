# Tests of common/Plugin.
darnu_add_test(test_common_plugin_validator LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/JsonValidatorTest.cpp)
# A thousand plug-in runs in one case take minutes on a busy machine.
darnu_add_test(test_common_plugin_instance LABEL unit TIMEOUT 600 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/InstanceTest.cpp)
darnu_add_test(test_common_plugin_identifiers LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/IdentifierManagerTest.cpp)
darnu_add_test(test_common_plugin_converter LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MessageConverterTest.cpp)
darnu_add_test(test_common_plugin_manager LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ManagerTest.cpp)
darnu_add_test(test_common_plugin_group LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PluginGroupTest.cpp)
darnu_add_test(test_common_plugin_test_mode LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PluginValidatorTest.cpp)
darnu_add_test(test_common_plugin_group_kafka LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PluginGroupKafkaTest.cpp
  LIBS darnu_test_peers ${RDKAFKAXX_LIB} ${RDKAFKA_LIB})
