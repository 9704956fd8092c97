# nuvra_library(<pkg> SOURCES ... [DEPS ...])
#   Builds the static library nuvra_<pkg> from src/<pkg>; headers are included
#   as "<pkg>/<file>.h" from src/.
function(nuvra_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nuvra_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(nuvra_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(nuvra_${pkg} PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_${pkg} PUBLIC ${ARG_DEPS})
endfunction()

# nuvra_test(<pkg> SOURCES ... [DEPS ...])
#   One test binary per package: nuvra_<pkg>_test, linked with gmock_main.
function(nuvra_test pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(nuvra_${pkg}_test ${ARG_SOURCES})
  target_compile_options(nuvra_${pkg}_test PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_${pkg}_test PRIVATE nuvra_${pkg} ${ARG_DEPS}
                        GTest::gmock GTest::gmock_main)
  gtest_discover_tests(nuvra_${pkg}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NUVRA_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
               LABELS ${pkg})
endfunction()
