# Build cost of the test programs.
#
# In an optimised build the test programs' own code (test bodies, Google Test
# macros, fixtures) costs as much to compile as the agent itself, yet how fast
# it runs does not matter: the code under test comes from the libraries, which
# keep the build type's optimisation. The test programs and their helpers are
# therefore compiled with -O1 there. Debug and sanitizer builds are left alone.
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
      target_compile_options(${target} PRIVATE -O1)
    endif()
  endforeach()
endfunction()
