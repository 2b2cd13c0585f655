# One-line helpers for libraries, tests, benchmarks and fuzz targets.
include(GoogleTest)

# vesk_library(name SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
# Headers are included by their path from the repository root; generated
# headers by their path from the build root.
function(vesk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vesk_test(name SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...])
# Each test case becomes its own ctest entry so they run in parallel.
function(vesk_test name)
  if(VESK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Paths reach tests as compile definitions: a list of environment entries
  # does not survive test discovery.
  target_compile_definitions(${name} PRIVATE
    VESK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VESK_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VESK_TEST_PYTHON="${Python3_EXECUTABLE}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "unit;${A_LABELS}"
               ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vesk_bench(name SOURCES ... DEPS ...): built with everything, run by ./dev.sh bench.
function(vesk_bench name)
  if(VESK_FUZZ OR VESK_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${name})
endfunction()

# vesk_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, only in the fuzz
# build; ctest runs it for VESK_FUZZ_SECONDS on its seed corpus directory
# (a "corpus/<name>" folder beside the source, when present).
function(vesk_fuzz name)
  if(NOT VESK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus_args)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(corpus_args ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${VESK_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${work} ${corpus_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# Name of a test, bench or fuzz executable from its path below the current
# directory: "futures/test/CoreTest.cpp" with prefix "zelko_" gives
# "zelko_futures_CoreTest".
function(_vesk_name_from_path out prefix file)
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${file})
  string(REGEX REPLACE "(^|/)(test|bench|fuzz)/" "\\1" rel ${rel})
  string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
  string(REPLACE "/" "_" rel ${rel})
  set(${out} ${prefix}${rel} PARENT_SCOPE)
endfunction()

# vesk_glob_tests(prefix DEPS ... [EXCLUDE regex]): one test executable per
# test/*Test.cpp below the current directory, one benchmark per
# bench/*Bench.cpp and one fuzz target per fuzz/*Fuzz.cpp. A directory that
# needs more (extra sources, deps) declares that target itself and excludes
# its file here.
function(vesk_glob_tests prefix)
  cmake_parse_arguments(A "" "EXCLUDE" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*Test.cpp)
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${dir}/*Bench.cpp)
  file(GLOB_RECURSE fuzzes CONFIGURE_DEPENDS ${dir}/*Fuzz.cpp)
  foreach(kind tests benches fuzzes)
    foreach(f ${${kind}})
      if(A_EXCLUDE AND f MATCHES "${A_EXCLUDE}")
        continue()
      endif()
      _vesk_name_from_path(name ${prefix} ${f})
      if(kind STREQUAL "tests" AND f MATCHES "/test/")
        vesk_test(${name} SOURCES ${f} DEPS ${A_DEPS})
      elseif(kind STREQUAL "benches" AND f MATCHES "/bench/")
        vesk_bench(${name} SOURCES ${f} DEPS ${A_DEPS})
      elseif(kind STREQUAL "fuzzes" AND f MATCHES "/fuzz/")
        vesk_fuzz(${name} SOURCES ${f} DEPS ${A_DEPS})
      endif()
    endforeach()
  endforeach()
endfunction()
