# Tests of common/Math.
darnu_add_test(test_common_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/MathTest.cpp)
