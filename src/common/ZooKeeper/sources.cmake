# Sources of common/ZooKeeper: the configuration client on the ZooKeeper C
# client library in its multi-threaded form.
set(DARNU_ZOOKEEPER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientNodes.cpp)
target_sources(darnu_common PRIVATE ${DARNU_ZOOKEEPER_SOURCES})
set_source_files_properties(${DARNU_ZOOKEEPER_SOURCES} TARGET_DIRECTORY darnu_common
  PROPERTIES COMPILE_DEFINITIONS THREADED)
# Boost.Asio's resolver uses std::atomic_thread_fence, which g++ warns about
# under ThreadSanitizer; the resolver runs on the calling thread only.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Client.cpp TARGET_DIRECTORY darnu_common
  PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>")
target_link_libraries(darnu_common PUBLIC ${ZOOKEEPER_LIB})
