# Tests of common/Plugin.
darnu_add_test(test_common_plugin_validator LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/JsonValidatorTest.cpp)
darnu_add_test(test_common_plugin_instance LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/InstanceTest.cpp)
darnu_add_test(test_common_plugin_identifiers LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/IdentifierManagerTest.cpp)
darnu_add_test(test_common_plugin_converter LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MessageConverterTest.cpp)
