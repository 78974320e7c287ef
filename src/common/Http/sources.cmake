# Sources of common/Http.
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BlockingAsyncHttpClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetadataEndpoints.cpp)
