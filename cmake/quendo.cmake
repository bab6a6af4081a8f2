# Shared build settings and helpers for quendo's own targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json)

set(QUENDO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(QUENDO_ROOT ${CMAKE_SOURCE_DIR})

# Sanitizer trees (make test builds them beside the normal one):
#   QUENDO_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer, every finding fatal
#   QUENDO_SANITIZE=thread   ThreadSanitizer
# -O1 and line tables only: fast enough to run, quick to build and link. GCC's
# maybe-uninitialized analysis misfires on instrumented code (std::regex, std::function),
# so that one warning is left to the ordinary build.
if(QUENDO_SANITIZE AND NOT QUENDO_SANITIZE STREQUAL "OFF" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUENDO_WARNINGS -Wno-maybe-uninitialized)
endif()
if(QUENDO_SANITIZE STREQUAL "address" OR QUENDO_SANITIZE STREQUAL "ON")
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QUENDO_SANITIZE STREQUAL "thread")
  # Asio's atomic_thread_fence is one TSan cannot model; GCC warns about it in every
  # file that includes Asio.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QUENDO_WARNINGS -Wno-tsan)
  endif()
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(QUENDO_SANITIZE AND NOT QUENDO_SANITIZE STREQUAL "OFF")
  message(FATAL_ERROR "QUENDO_SANITIZE must be address, thread or empty, not '${QUENDO_SANITIZE}'")
endif()

# The fuzz tree (clang): every library carries coverage feedback and ASan + UBSan; the
# fuzz targets link libFuzzer's driver. Elsewhere the same targets are linked with a
# small driver that replays their corpus, so they always compile and their seeds run
# under the ordinary and the sanitizer builds too.
if(QUENDO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENDO_FUZZ needs clang (clang 15 or later: -DCMAKE_CXX_COMPILER=clang++-15)")
  endif()
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Unity build in the AddressSanitizer tree, the largest one that `make test` builds whole
# and nobody edits in: the sources of a target are compiled together, so the heavy headers
# (Beast, Asio, Boost.JSON, GoogleTest) are parsed, and their inline code instantiated and
# instrumented, once per target instead of once per file. Targets of one source stay as
# they are (nothing to share, and their objects stay in the compiler cache). The ordinary
# tree keeps one object per file, for quick rebuilds while working. A source that does not
# combine with the others of its target is marked where its target is declared
# (SKIP_UNITY_BUILD_INCLUSION). -DQUENDO_UNITY=ON|OFF chooses for any tree.
if(QUENDO_SANITIZE STREQUAL "address" OR QUENDO_SANITIZE STREQUAL "ON")
  set(quendo_unity_default ON)
else()
  set(quendo_unity_default OFF)
endif()
option(QUENDO_UNITY "Compile each target's sources in batches (unity build)" ${quendo_unity_default})
if(QUENDO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 24)
endif()

# The tests that ThreadSanitizer runs: the ones whose code runs on several threads.
set(QUENDO_TSAN_TESTS http_server_test middleware_test cachex_test dbx_test logging_test logging_db_test
    periodic_test workers_test)

# What every test process (and the quendo processes the end-to-end tests start) sees:
# the source and build trees, and in the sanitizer trees, findings that fail the test.
set(QUENDO_TEST_ENV "QUENDO_SOURCE_DIR=${QUENDO_ROOT}" "QUENDO_BINARY_DIR=${CMAKE_BINARY_DIR}")
set(QUENDO_SUPP ${QUENDO_ROOT}/cmake/sanitizers)
if(QUENDO_FUZZ)
  # Readable stacks in findings: clang's runtime looks for its own symbolizer by default.
  find_program(QUENDO_SYMBOLIZER NAMES llvm-symbolizer-15 llvm-symbolizer)
  if(QUENDO_SYMBOLIZER)
    list(APPEND QUENDO_TEST_ENV "ASAN_SYMBOLIZER_PATH=${QUENDO_SYMBOLIZER}")
  endif()
endif()
if(QUENDO_SANITIZE STREQUAL "address" OR QUENDO_SANITIZE STREQUAL "ON" OR QUENDO_FUZZ)
  list(APPEND QUENDO_TEST_ENV
       "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
       "LSAN_OPTIONS=suppressions=${QUENDO_SUPP}/lsan.supp:print_suppressions=0"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
elseif(QUENDO_SANITIZE STREQUAL "thread")
  list(APPEND QUENDO_TEST_ENV
       "TSAN_OPTIONS=suppressions=${QUENDO_SUPP}/tsan.supp:second_deadlock_stack=1:print_suppressions=0")
endif()

# A target of one source is compiled as it is, also in a unity tree.
function(quendo_unity_if_several name)
  list(LENGTH ARGN n)
  if(n LESS 2)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  else()
    quendo_unity_flags(${name})
  endif()
endfunction()

# A source included into a batch counts as a header to GCC, which then warns about a class
# using a type of the source's own anonymous namespace: right for one source, not here.
function(quendo_unity_flags name)
  if(QUENDO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quendo_library(name SOURCES ... DEPS ...): a static library of our own code.
function(quendo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  quendo_unity_if_several(${name} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${QUENDO_ROOT})
  target_compile_options(${name} PRIVATE ${QUENDO_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ALLOW_DEPRECATED_HEADERS BOOST_BIND_GLOBAL_PLACEHOLDERS)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# quendo_test(name SOURCES ... DEPS ...): one GoogleTest executable registered with ctest.
function(quendo_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  quendo_unity_if_several(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY QUENDO_TEST_TARGETS ${name})
  # Every test is bounded: a hang fails the run instead of stalling it (generous, for the
  # sanitizer trees on a loaded machine).
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QUENDO_TEST_ENV}" TIMEOUT 1200)
  if(QUENDO_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_sources(${name} PRIVATE ${QUENDO_ROOT}/cmake/sanitizers/tsan_clocklock.cc)
  endif()
  if(name IN_LIST QUENDO_TSAN_TESTS)
    list(APPEND A_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY QUENDO_TSAN_TARGETS ${name})
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# quendo_fuzz(name SOURCES ... DEPS ... [CORPUS dir]): a fuzz target beside the code it
# reads, with its seed corpus in fuzz/<name>/ (and an optional fuzz/<name>.dict). It is
# registered with ctest (label "fuzz"): the fuzz tree replays the corpus and runs a short
# fixed-seed mutation round; the other trees replay the corpus.
set(QUENDO_FUZZ_RUNS 20000 CACHE STRING "Mutations per fuzz target in the ctest round of the fuzz tree")
function(quendo_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  endif()
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  if(NOT EXISTS ${dict})
    set(dict "")
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)  # one source and the small driver
  target_compile_options(${name} PRIVATE ${QUENDO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(QUENDO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND bash ${QUENDO_ROOT}/scripts/fuzz.sh check $<TARGET_FILE:${name}>
                                  ${A_CORPUS} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-scratch/${name} ${QUENDO_FUZZ_RUNS} ${dict})
  else()
    target_sources(${name} PRIVATE ${QUENDO_ROOT}/cmake/fuzz_replay.cc)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz ENVIRONMENT "${QUENDO_TEST_ENV}" TIMEOUT 1200)
  set_property(GLOBAL APPEND PROPERTY QUENDO_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY QUENDO_FUZZ_LIST "${name}|$<TARGET_FILE:${name}>|${A_CORPUS}|${dict}")
endfunction()

# After every directory is added: one build target per special tree, one for what ctest
# runs (every test and fuzz program, and the server the end-to-end tests start; no
# benchmarks), and the list of fuzz targets that `make fuzz` reads.
function(quendo_finish)
  get_property(tsan GLOBAL PROPERTY QUENDO_TSAN_TARGETS)
  add_custom_target(tsan_tests DEPENDS ${tsan})
  get_property(fuzz GLOBAL PROPERTY QUENDO_FUZZ_TARGETS)
  add_custom_target(fuzz_targets DEPENDS ${fuzz})
  get_property(tests GLOBAL PROPERTY QUENDO_TEST_TARGETS)
  add_custom_target(test_programs DEPENDS ${tests} ${fuzz} quendo)
  get_property(list GLOBAL PROPERTY QUENDO_FUZZ_LIST)
  list(JOIN list "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
