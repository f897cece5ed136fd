# Helpers shared by every package's CMakeLists.txt.
#
#   evr_add_library(evr_<pkg> SOURCES a.cpp ... DEPS other targets)
#   evr_add_test(<pkg>_test SOURCES a_test.cpp ... DEPS ... [LABELS e2e] [TIMEOUT s])
#   evr_add_bench(<name>_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/x.cpp DEPS ...)
#   evr_add_fuzz(<name>_fuzz SOURCES ${PROJECT_SOURCE_DIR}/fuzz/x.cpp DEPS ...)

set(EVR_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations of core/mutex.h (EVR_GUARDED_BY, EVR_REQUIRES) are
  # checked where the compiler can: a violation fails the clang builds.
  list(APPEND EVR_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

function(evr_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${EVR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

function(evr_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${EVR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "EVR_SOURCE_DIR=${PROJECT_SOURCE_DIR};EVR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(evr_add_bench name)
  if(NOT EVR_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

function(evr_add_fuzz name)
  if(NOT EVR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
