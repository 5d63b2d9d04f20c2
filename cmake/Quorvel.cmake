# Build conventions shared by every folder: warnings, sanitizers, the linker,
# precompiled headers for the heavy library headers, and the helpers that make
# libraries, programs, tests, benchmarks and fuzz targets.

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

find_program(QV_MOLD mold)
if(QV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fdiagnostics-color=auto)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns wrongly about coroutine frames and std::variant moves.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized> $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(QV_SANITIZE)
  # Room matters as much as speed here: every test program links most of the
  # tree, so the builds' size is the sum of a dozen copies. AddressSanitizer
  # leaves globals alone (it would pad each of UndefinedBehaviorSanitizer's
  # check records with a red zone, four times the data of the checks), the
  # programs are not position-independent (no relocation per pointer), and
  # debugging sections are compressed.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      --param=asan-globals=0 -gz)
  add_link_options(-fsanitize=address,undefined -no-pie -Wl,--compress-debug-sections=zlib)
endif()
if(QV_FUZZ)
  # clang 14 cannot emit the function sanitizer's prologue for coroutines
  # under coverage ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_all)
endif()

# The tests' own sources build at a lower level than what they test: the
# libraries and programs keep theirs (-O3 in the release build, -O1 under the
# sanitizers), and the test sources (long tables, many coroutines, each with
# its own copies of the library templates it calls) build at -O1 in the
# release build, in about two thirds of the time, and at -O0 under the
# sanitizers, where a test unit takes 15 to 40 % less time and memory than at
# -O1. The sanitizers check the test sources at every level alike.
set(QV_TEST_OPTIMIZE "")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(QV_TEST_OPTIMIZE -O1)
elseif(QV_SANITIZE)
  set(QV_TEST_OPTIMIZE -O0)
endif()

# Units build eight at a time as one (a unity build): most of a unit's time
# goes to the headers it reads and to the library templates it makes its own
# copies of, and the eight share both. QV_UNITY=OFF builds each on its own
# (quicker to edit one file and build again).
# The sources named in cmake/unity-alone.txt build alone: their file-local
# names (helpers in unnamed namespaces, aliases, using-directives) clash with
# a neighbour's. The fuzz build (clang) keeps every unit alone, which also
# checks that each source includes what it uses.
option(QV_UNITY "Compile each target's sources in batches of eight" ON)
if(QV_UNITY AND NOT QV_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A type of a file-local namespace is no longer in the main file of its unit.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-alone.txt QV_UNITY_ALONE REGEX "^[^#]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity-alone.txt)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# qv_folder(LIB name [TESTS prefix] [DEPS lib...] [TEST_DEPS lib...] [ASIO])
# One folder of the tree, by convention so that nobody edits build files to add
# a file:
#   *.cpp anywhere in the folder (but main.cpp and the folders named below) make
#     the folder's library; without sources it is an interface target;
#   tests/*_test.cpp (at any depth) make one GoogleTest binary "<folder>_tests";
#   bench/*.cpp make one Google Benchmark program each, "bench_<file>";
#   fuzz/*.cpp make one libFuzzer target each, "fuzz_<file>", with seeds in
#     fuzz/<file>/ when that folder exists;
#   a sub-folder with its own CMakeLists.txt is left out (it is a library of
#     its own, added by the parent with add_subdirectory);
#   TESTS names the test binary "<TESTS>_tests" instead of "<folder>_tests".
# ASIO precompiles the Boost.Asio headers for the library and its tests.
function(qv_folder)
  cmake_parse_arguments(A "ASIO" "LIB;TESTS" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(A_TESTS)
    set(folder ${A_TESTS})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  # A sub-folder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB_RECURSE sub_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(sub_dirs "")
  foreach(l IN LISTS sub_lists)
    get_filename_component(d ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    list(APPEND sub_dirs ${rel})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all_sources)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    set(in_sub OFF)
    foreach(d IN LISTS sub_dirs)
      string(FIND "${rel}" "${d}/" at)
      if(at EQUAL 0)
        set(in_sub ON)
      endif()
    endforeach()
    if(in_sub)
    elseif(rel MATCHES "(^|/)tests/.*_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(rel MATCHES "(^|/)(tests|bench|fuzz|testdata)/" OR rel STREQUAL "main.cpp")
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  foreach(f IN LISTS lib_sources test_sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    if(rel IN_LIST QV_UNITY_ALONE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  qv_library(${A_LIB} SOURCES ${lib_sources} DEPS ${A_DEPS})
  if(A_ASIO AND lib_sources)
    qv_asio_pch(${A_LIB})
  endif()
  if(test_sources)
    qv_test(${folder}_tests SOURCES ${test_sources} DEPS ${A_LIB} ${A_TEST_DEPS})
    if(A_ASIO AND TARGET ${folder}_tests)
      qv_asio_pch(${folder}_tests TESTS)
    endif()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(f IN LISTS bench_sources)
    get_filename_component(stem ${f} NAME_WE)
    qv_bench(bench_${stem} SOURCES ${f} DEPS ${A_LIB} ${A_TEST_DEPS})
  endforeach()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f IN LISTS fuzz_sources)
    get_filename_component(stem ${f} NAME_WE)
    qv_fuzz(fuzz_${stem} SOURCES ${f} DEPS ${A_LIB})
  endforeach()
endfunction()

# qv_library(NAME SOURCES a.cpp... DEPS lib...)
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Precompiles the Boost.Asio headers for a target whose sources use them.
# Only sources that include Asio should be in such a target; headers that
# other folders include never pull Asio in. There is one precompiled header
# for the whole tree: every target reuses the one qv_asio_pch_host builds
# instead of compiling (and storing, 140 MB each) its own copy, which works
# because all targets share the compile options and definitions it depends on.
# Tests built at QV_TEST_OPTIMIZE (TESTS) reuse a second header built at that
# level: with the -O3 header, g++ compiled a -O1 test unit as large and as slow
# as at -O3 (what the unit makes of the header's templates keeps its level).
function(qv_asio_pch target)
  cmake_parse_arguments(A "TESTS" "" "" ${ARGN})
  if(QV_FUZZ)
    return()
  endif()
  set(host qv_asio_pch_host)
  if(A_TESTS AND QV_TEST_OPTIMIZE)
    set(host qv_asio_pch_test_host)
  endif()
  if(NOT TARGET ${host})
    add_library(${host} STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_pch.cpp)
    if(host STREQUAL "qv_asio_pch_test_host")
      target_compile_options(${host} PRIVATE ${QV_TEST_OPTIMIZE})
    endif()
    target_precompile_headers(${host} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asio_pch.hpp)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# qv_program(NAME [TESTS_ONLY] SOURCES ... DEPS ...): one of the six
# deliverables, built into bin/ and installed (cmake --install) into the
# prefix's bin/. A TESTS_ONLY program is one that only tests start: it is
# built beside the others, where the tests find programs, and never installed.
function(qv_program name)
  cmake_parse_arguments(A "TESTS_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  if(NOT A_TESTS_ONLY)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# qv_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT secs])
# A GoogleTest binary; every test case becomes one CTest test named
# "<NAME>.<Suite>.<Case>". Tests find the source tree in the environment
# variable QV_SOURCE_DIR; it is not compiled in, so that a clone in another
# folder hits the compiler cache.
function(qv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QV_FUZZ)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_TEST_OPTIMIZE})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # HOME is an empty folder of the build: the shells the tests open read
  # their start-up files from it, never from the account's own.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/test-home)
  # An empty LABELS value would swallow the next property name.
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "HOME=set:${PROJECT_BINARY_DIR}/test-home")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# qv_test_runs(TEST program...): TEST starts these programs of the build, so it
# is linked only once they are. Only its link waits for them: a dependency
# between the targets (add_dependencies) would also hold back the compiling of
# every source of TEST until the programs are linked, which left the end of a
# full build to the tests of the daemon and the network service alone.
function(qv_test_runs test)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# qv_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program in bench/.
# Each is also the CTest test "bench.<NAME>" of label "bench": its smoke run,
# every benchmark of the program once at a small size (QV_BENCH_SMOKE=1,
# base/bench/smoke.hpp), which checks that it still works, never its time.
# It fails on a crash, on a benchmark that stopped with an error (a peer
# that produced nothing says so that way) and on a refused connection.
# The ordinary test runs leave the label out (ctest -LE bench); scripts/test
# runs it as a group of its own.
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(QV_FUZZ OR QV_SANITIZE OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/test-home)
  add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01)
  set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300
    ENVIRONMENT "QV_BENCH_SMOKE=1;QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "HOME=set:${PROJECT_BINARY_DIR}/test-home"
    FAIL_REGULAR_EXPRESSION "ERROR OCCURRED;terminate called;[Cc]onnection refused")
endfunction()

# qv_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target in fuzz/, built only
# in the clang fuzz build. Seeds in <folder>/fuzz/<NAME>/ are used when present.
function(qv_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${name})
endfunction()

# Libraries found once for the whole tree.
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
