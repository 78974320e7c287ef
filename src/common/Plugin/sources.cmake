# Sources of common/Plugin.
find_package(valijson REQUIRED)
# Header-only; the imported target defines VALIJSON_USE_EXCEPTIONS=1 so that a
# bad schema throws instead of aborting the process.
target_link_libraries(darnu_common PRIVATE valijson)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JsonValidator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/State.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PluginProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdentifierManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PropertiesMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IntervalMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageConverter.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PluginValidator.cpp)

# Plug-in files of the installation, below the configuration directory.
set(DARNU_CONFIG_INSTALL_DIR "/etc/darnu/collector" CACHE PATH "Configuration directory of the installed agent")
install(FILES
  ${PROJECT_SOURCE_DIR}/config/plugin/schema/definitionSchema.json
  ${PROJECT_SOURCE_DIR}/config/plugin/schema/userMessageSchema.json
  ${PROJECT_SOURCE_DIR}/config/plugin/schema/identifierSchema.json
  DESTINATION ${DARNU_CONFIG_INSTALL_DIR}/plugin/schema)
install(DIRECTORY DESTINATION ${DARNU_CONFIG_INSTALL_DIR}/plugin/definitions.d)
# The identifier cache must exist before the first plug-in group is built. It
# holds GUIDs already published, so an installation adds the empty cache but
# never replaces an existing one.
install(CODE "
  set(cache \"\$ENV{DESTDIR}${DARNU_CONFIG_INSTALL_DIR}/plugin/identifiers.json\")
  if(NOT EXISTS \"\${cache}\")
    message(STATUS \"Installing: \${cache}\")
    file(COPY_FILE \"${PROJECT_SOURCE_DIR}/config/plugin/identifiers.json\" \"\${cache}\")
  endif()
")
