# Helpers that give every folder the same shape: one static library of the
# folder's sources, one test program of its tests/*_test.cpp.

set(PLIM_WARNINGS -Wall -Wextra -Wformat-security)
if(PLIM_WERROR)
  list(APPEND PLIM_WARNINGS -Werror)
endif()

if(PLIM_SANITIZE)
  add_compile_options(-fsanitize=${PLIM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PLIM_SANITIZE})
endif()

# A fuzz build instruments every library for libFuzzer's coverage; only the fuzz
# targets link libFuzzer itself (fuzz/CMakeLists.txt).
if(PLIM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLIM_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# plim_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <private deps>...])
# Sources are the folder's *.cpp files.
function(plim_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose code is still to come: headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${PLIM_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# plim_tests(<target> [DEPS <libs>...] [LABELS <labels>...] [PATTERN <glob>] [EXCLUDE <regex>])
# One test program per folder from tests/*_test.cpp, registered with ctest.
# Label "unit" (the default) marks tests that the sanitizer run repeats. PATTERN and
# EXCLUDE let a folder split its tests into two programs (unit and integration).
function(plim_tests target)
  cmake_parse_arguments(ARG "" "PATTERN;EXCLUDE" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*_test.cpp")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_PATTERN})
  if(ARG_EXCLUDE AND sources)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${PLIM_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    PLIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLIM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900)
endfunction()
