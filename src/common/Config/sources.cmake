# Sources of common/Config.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CommandLineArgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp)
