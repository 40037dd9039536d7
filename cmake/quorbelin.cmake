# Helpers shared by every folder's CMakeLists.txt.

# quorbelin_test(NAME SOURCES...): one GoogleTest executable, linked with the engine library.
# CTest runs each test case in a process of its own, so process-wide values start fresh. TIMEOUT
# (seconds) is for executables whose cases drive real agent programs through several turns, which take
# minutes on a machine of two busy cores; every other case keeps the preset's limit.
function(quorbelin_test name)
  if(NOT QUORBELIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  # The shared test helpers (server/system/test_support.cpp) are compiled once, with the entry point
  # below, and linked into every test: a test that still names the file gets that one copy, where
  # compiling it for each of sixty-odd tests cost minutes of a clean build.
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  list(FILTER sources EXCLUDE REGEX "(^|/)test_support\\.cpp$")
  # The helpers several tests share (scripted agents, the test parser, a scratch git repository, a private
  # bus, an X server, a signed update feed) are compiled once each, by the first test that names one,
  # and that object is linked into every test that names it: compiled inside each of them they cost
  # about nine minutes of a core in a clean sanitizer build. A test still links only the helpers it
  # names, with the libraries it gives them.
  set(helper_objects)
  foreach(helper ${QUORBELIN_SHARED_TEST_HELPERS})
    set(named FALSE)
    set(kept)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(path STREQUAL "${CMAKE_SOURCE_DIR}/${helper}")
        set(named TRUE)
      else()
        list(APPEND kept ${source})
      endif()
    endforeach()
    if(NOT named)
      continue()
    endif()
    set(sources ${kept})
    string(MAKE_C_IDENTIFIER ${helper} id)
    set(helper_target quorbelin_test_helper_${id})
    if(NOT TARGET ${helper_target})
      add_library(${helper_target} OBJECT ${CMAKE_SOURCE_DIR}/${helper})
      target_link_libraries(${helper_target} PRIVATE quorbelin_launcher quorbelin_server GTest::gmock GTest::gtest)
      # cpp-httplib's switches (TLS, compression) change its classes' layout: every user compiles with them.
      target_compile_options(${helper_target} PRIVATE ${QUORBELIN_TEST_CODE_OPTIONS} ${QUORBELIN_HTTPLIB_CFLAGS_OTHER})
    endif()
    list(APPEND helper_objects ${helper_target})
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quorbelin_test_main ${helper_objects} quorbelin_server GTest::gmock GTest::gtest
                        ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QUORBELIN_TEST_CODE_OPTIONS})
  # One entry point for all: it answers the executable's helper switches too (cmake/test_main.cpp).
  if(NOT TARGET quorbelin_test_main)
    add_library(quorbelin_test_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp
                ${CMAKE_SOURCE_DIR}/server/system/test_support.cpp)
    target_link_libraries(quorbelin_test_main PUBLIC quorbelin_launcher GTest::gmock GTest::gtest)
    target_compile_options(quorbelin_test_main PRIVATE ${QUORBELIN_TEST_CODE_OPTIONS})
  endif()
  # No precompiled header for the tests: loading the one they shared (gtest, gmock and the JSON library,
  # 140 MB in the sanitizer build) cost more than parsing what each test includes, now that test code
  # is compiled unoptimised: a test object compiles in 40-70 % of the CPU time without it.
  set(props ENVIRONMENT "QUORBELIN_TEST_SOURCE=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# quorbelin_bench(NAME SOURCES...): one Google Benchmark program, run by `make bench`.
function(quorbelin_bench name)
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quorbelin_server benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QUORBELIN_BENCHES ${name})
endfunction()

# quorbelin_fuzz(NAME SOURCES...): one libFuzzer target, run by `make fuzz`.
function(quorbelin_fuzz name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quorbelin_server)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
