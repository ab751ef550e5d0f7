# Shared conventions for every library, program, test, benchmark and fuzzer.
#
# Layout of a library folder:
#   include/tarnwick/<short>/*.h   public headers
#   src/*.cpp (and private *.h)     implementation
#   tests/*.cpp                     GoogleTest tests
#   bench/*.cpp                     Google Benchmark programs
#   fuzz/*.cpp                      libFuzzer targets, one per file

# Warnings are for the project's own code: dependencies come in as imported
# targets, whose headers the compilers read as system headers and do not warn
# about. The tests' build (scripts/test) turns TARNWICK_WERROR on, so a new
# warning fails it instead of scrolling by.
option(TARNWICK_WERROR "Fail the build on a compiler warning in the project's own code" OFF)
set(TARNWICK_WARNINGS -Wall -Wextra)
if(TARNWICK_WERROR)
  list(APPEND TARNWICK_WARNINGS -Werror)
endif()

function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
endfunction()

# tarnwick_library(NAME [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE src/x.cpp ...])
# Sources are every .cpp under src/ but those excluded (built by a target of
# their own); include/ is public.
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    tarnwick_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Sanitized builds run the tests several times slower: every test's time
# limit is multiplied by this.
set(TARNWICK_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit")
set(TARNWICK_TEST_BATCH 8 CACHE STRING "Test files compiled together in one translation unit (1: each alone)")

# tarnwick_tests(NAME [DIR folder] [DEPS ...] [LABELS label] [TIMEOUT s]
#                [PROCESSORS n] [GROUPS "FILTER|PROCESSORS|LABEL" ...])
# One test program from every .cpp under tests/ (or DIR), each test case a
# CTest test. PROCESSORS is how many cores one of its tests keeps busy (a GPU
# test on lavapipe draws on LP_NUM_THREADS threads beside its own), so that
# `ctest -j N` keeps the machine within N cores. A GROUP gives the tests its
# gtest filter matches (a test matches the first group that names it) their
# own core count and label (else the program's; a parameterised test's name
# begins with its instantiation's, "Every/Suite.*"): the tests that start the
# program, open a window or a web view. Tests with a window carry the label
# `window`. ctest tells each test its group in TARNWICK_TEST_GROUP
# ("KIND:PROGRAM:FILE", KIND `window`, `group` or `none`): the test helpers
# that start the program or open a window fail a test outside such a group
# (tarnwick/base/test_group.h).
function(tarnwick_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;DIR;PROCESSORS" "DEPS;LABELS;GROUPS" ${ARGN})
  if(TARNWICK_FUZZ)
    return()
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${TARNWICK_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${sources})
  # Most of a test program's build is the same headers and test templates
  # compiled over and over: its files are compiled a few at a time, and at
  # -Og, which keeps the debug info and is quicker to compile than -O2.
  # The code under test keeps its own build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_TEST_BATCH})
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARNWICK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/data")
  tarnwick_warnings(${name})
  include(GoogleTest)
  file(RELATIVE_PATH groups_file ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  # Each group takes what its filter names and no earlier group took; the
  # program's own settings take the rest.
  set(taken "")
  foreach(group ${ARG_GROUPS})
    string(REPLACE "|" ";" fields "${group}")
    list(LENGTH fields count)
    if(NOT count EQUAL 3)
      message(FATAL_ERROR "${name}: a test group is FILTER|PROCESSORS|LABEL, not `${group}`")
    endif()
    list(GET fields 0 filter)
    list(GET fields 1 processors)
    list(GET fields 2 labels)
    # One label a test: gtest_discover_tests passes a list of them on as
    # separate words (and none as no word: LABELS comes last).
    if(NOT labels)
      set(labels "${ARG_LABELS}")
    endif()
    set(kind group)
    if(labels STREQUAL "window")
      set(kind window)
    endif()
    set(own "${filter}")
    if(taken)
      string(APPEND own "-${taken}")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${own}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors}
                 ENVIRONMENT "TARNWICK_TEST_GROUP=${kind}:${name}:${groups_file}" LABELS "${labels}")
    if(taken)
      string(APPEND taken ":${filter}")
    else()
      set(taken "${filter}")
    endif()
  endforeach()
  set(rest "")
  if(taken)
    set(rest TEST_FILTER "-${taken}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    ${rest}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS}
               ENVIRONMENT "TARNWICK_TEST_GROUP=none:${name}:${groups_file}" LABELS "${ARG_LABELS}")
endfunction()

# tarnwick_benchmarks(NAME [DEPS ...] [PROCESSORS n] [LABELS ...]): built,
# and run by the tests only in their short form (scripts/bench-smoke: a few
# iterations at small sizes), so that a benchmark that errors or crashes fails
# the run; their figures come from running them by hand. PROCESSORS and
# LABELS are as for tarnwick_tests. A program of which any benchmark found no
# display or GPU outside CI (and none failed) exits 77, which CTest shows as
# a skip; its output names the benchmarks skipped.
function(tarnwick_benchmarks name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT TARNWICK_BENCHMARKS OR TARNWICK_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  tarnwick_warnings(${name})
  add_test(NAME ${name}-short COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/bench-smoke $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "600 * ${TARNWICK_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name}-short PROPERTIES LABELS "bench;${ARG_LABELS}" TIMEOUT ${timeout}
                       PROCESSORS ${ARG_PROCESSORS} SKIP_RETURN_CODE 77)
endfunction()

# tarnwick_fuzzers(PREFIX [DEPS ...] [SECONDS n] [INPUT_SECONDS n] [MALLOC_LIMIT_MB n])
# One libFuzzer program per .cpp under fuzz/, only in the clang fuzz build,
# each run by CTest for a short fixed time over its seed corpus (fuzz/corpus/<name>).
# An input that runs longer than INPUT_SECONDS (default 10), or asks for one
# allocation larger than MALLOC_LIMIT_MB (default: the RSS limit), is a finding.
function(tarnwick_fuzzers prefix)
  cmake_parse_arguments(ARG "" "SECONDS;INPUT_SECONDS;MALLOC_LIMIT_MB" "DEPS" ${ARGN})
  if(NOT TARNWICK_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_INPUT_SECONDS)
    set(ARG_INPUT_SECONDS 10)
  endif()
  set(malloc_limit "")
  if(ARG_MALLOC_LIMIT_MB)
    set(malloc_limit "-malloc_limit_mb=${ARG_MALLOC_LIMIT_MB}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${prefix}-fuzz-${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    tarnwick_warnings(${target})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${stem})
    add_test(NAME ${target}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
        sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -timeout=${ARG_INPUT_SECONDS} -rss_limit_mb=2048 ${malloc_limit} -print_final_stats=1 '${work}' $(test -d '${corpus}' && echo '${corpus}')" $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT ${ARG_SECONDS}0)
    set_property(GLOBAL APPEND PROPERTY TARNWICK_FUZZERS ${target})
  endforeach()
endfunction()
