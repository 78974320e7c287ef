# Sources of common/metrics/reduction (append lines only).
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Reduction.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProcessDataReduction.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/IdentifierReduction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TreeReduction.cpp)
target_sources(darnu_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/NamedReduction.cpp)
