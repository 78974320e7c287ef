# Sources of common/ZooKeeper: the configuration client on the ZooKeeper C
# client library in its multi-threaded form.
set(DARNU_ZOOKEEPER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientNodes.cpp)
target_sources(darnu_common PRIVATE ${DARNU_ZOOKEEPER_SOURCES})
set_source_files_properties(${DARNU_ZOOKEEPER_SOURCES} TARGET_DIRECTORY darnu_common
  PROPERTIES COMPILE_DEFINITIONS THREADED)
target_link_libraries(darnu_common PUBLIC ${ZOOKEEPER_LIB})
