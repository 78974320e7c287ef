# Tests of common/Config.
darnu_add_test(config_command_line_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineArgsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UtilitiesTest.cpp)
darnu_add_test(config_property_files_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/GuidGeneratorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecretOptionsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PropertyFilesTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LegacyConversionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StartupConfigTest.cpp)
