# tarn_module(<name>
#     [EXCLUDE <subdir>...]     # subfolders that are libraries of their own
#     [EXCLUDE_FILES <file>...] # files (relative paths) that belong to a library of their own
#     [DEPS <target>...]        # public link dependencies
#     [TEST_DEPS <target>...]   # extra link dependencies of the test binary
#     [TEST_LABELS <label>...]  # ctest labels of every test of the module (e.g. "etcd")
#     [TEST_SERIAL])            # its tests run alone (timing-sensitive tests under a loaded machine)
#
# One static library per module: every *.cc / *.c under the current folder (recursively, minus
# EXCLUDE folders) that is not a test. Files ending in _test.cc, and test helpers ending in
# _testutil.cc, go into one test binary <name>_test, so link time stays low. Globbing keeps new
# files from needing an edit here; CONFIGURE_DEPENDS re-globs on every build.
function(tarn_module name)
  cmake_parse_arguments(ARG "TEST_SERIAL" "" "EXCLUDE;EXCLUDE_FILES;DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(lib_srcs "")
  set(test_srcs "")
  foreach(f ${all})
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${f}")
    set(skip FALSE)
    foreach(ex ${ARG_EXCLUDE})
      if(rel MATCHES "^${ex}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(rel IN_LIST ARG_EXCLUDE_FILES)
      set(skip TRUE)
    endif()
    if(skip)
      continue()
    endif()
    if(rel MATCHES "_test\\.cc$" OR rel MATCHES "_testutil\\.cc$")
      list(APPEND test_srcs "${f}")
    else()
      list(APPEND lib_srcs "${f}")
    endif()
  endforeach()

  set(lib tarn_${name})
  if(lib_srcs)
    add_library(${lib} STATIC ${lib_srcs})
    target_include_directories(${lib} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/src/include")
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    tarn_set_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/src/include")
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  if(TARN_BUILD_TESTS AND test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    tarn_set_warnings(${name}_test)
    set(props "")
    if(ARG_TEST_LABELS OR ARG_TEST_SERIAL)
      set(props PROPERTIES)
    endif()
    if(ARG_TEST_LABELS)
      list(APPEND props LABELS "${ARG_TEST_LABELS}")
    endif()
    if(ARG_TEST_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
  endif()
endfunction()
