# Sources of common/groups: metric groups that are not tied to a platform.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PluginGroup.cpp)
