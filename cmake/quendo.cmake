# Shared build settings and helpers for quendo's own targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json)

set(QUENDO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(QUENDO_ROOT ${CMAKE_SOURCE_DIR})

if(QUENDO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quendo_library(name SOURCES ... DEPS ...): a static library of our own code.
function(quendo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${QUENDO_ROOT})
  target_compile_options(${name} PRIVATE ${QUENDO_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ALLOW_DEPRECATED_HEADERS BOOST_BIND_GLOBAL_PLACEHOLDERS)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# quendo_test(name SOURCES ... DEPS ...): one GoogleTest executable registered with ctest.
function(quendo_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QUENDO_SOURCE_DIR=${QUENDO_ROOT};QUENDO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
