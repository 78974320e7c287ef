# Sources of common/logging.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ErrorCollection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Log.cpp)
