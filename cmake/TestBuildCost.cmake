# Build cost: the test programs at -O0 in optimised builds, and the
# precompiled headers.
#
# In an optimised build the test programs' own code (test bodies, Google Test
# macros, fixtures) costs as much to compile as the agent itself, yet how fast
# it runs does not matter: the code under test comes from the libraries, which
# keep the build type's optimisation. The test programs and their helpers are
# therefore compiled with -O0 there. Debug and sanitizer builds are left alone.
#
# Applied after every directory has added its targets, so that test programs
# added later through darnu_add_test (or any target under tests/) need nothing
# extra.

function(darnu_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    darnu_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(darnu_lighten_test_programs)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  get_property(subdirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  if(NOT "${CMAKE_SOURCE_DIR}/tests" IN_LIST subdirs)
    return()
  endif()
  darnu_collect_targets(${CMAKE_SOURCE_DIR}/tests targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
endfunction()

# Precompiled headers of the heavy third-party headers most files include:
# one for the libraries, one for the test programs (the fuzz build: one for
# its library and its targets), each built once, by the first target of its
# kind, and used by every other target of the kind where it is made (the
# targets of a kind share compile options, and the test programs' extra
# definitions are not used by these headers). clang loads from one only what
# a file uses, so both kinds have one in clang builds (DARNU_PCH). g++ reads
# the whole image into every file: for a library file that costs about what
# it saves, but a test file spends most of its time on Google Test, nlohmann
# JSON and Boost.Date_Time, and the image saves about a third of it, so g++
# builds have the test programs' one only. A library file that forgets an
# include still fails in the g++ build.
set(DARNU_LIBRARY_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <stdexcept> <string> <utility> <vector> <nlohmann/json.hpp> <boost/date_time/posix_time/posix_time_types.hpp>)
set(DARNU_TEST_PCH_HEADERS ${DARNU_LIBRARY_PCH_HEADERS}
  <fstream> <sstream> <thread> <gtest/gtest.h> <boost/date_time/posix_time/posix_time.hpp>)
