# The program's code has every function and object in a section of its own:
# its link places the code that runs at start side by side and drops what
# nothing reaches (cmake/program.cmake). Tests and the emulator keep one
# section per file, so their objects stay as they were.
set(KELVO_PROGRAM_SECTIONS -ffunction-sections -fdata-sections)

# The product's debugging information keeps every type, function, line and
# variable, but not the ranges in which each variable sits in a register:
# tracking those costs a fifth of an optimised unit's compile and a third of
# its object, and the debugger still finds every variable kept in memory.
# -DKELVO_VAR_TRACKING=ON brings them back for a session with the debugger.
option(KELVO_VAR_TRACKING "Track the locations of variables in the product's debugging information" OFF)
set(KELVO_PROGRAM_OPTIONS ${KELVO_PROGRAM_SECTIONS})
if(NOT KELVO_VAR_TRACKING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KELVO_PROGRAM_OPTIONS -fno-var-tracking)
endif()

# How much slower than a quiet machine the tests may run: the factor of each
# suite's time limit (15 minutes at 1) and of every real-time limit inside
# the tests, which read it from KELVO_TIME_FACTOR (testsupport::scaled). The
# sanitized build runs about three times slower (the snapshot repository's
# suite takes six minutes optimised), so it defaults to 3; a slow or crowded
# machine may set more.
set(KELVO_TIME_FACTOR "" CACHE STRING "Factor of the tests' time limits (empty: 3 sanitized, else 1)")
if(KELVO_TIME_FACTOR MATCHES "^[1-9][0-9]*$")
  set(KELVO_TIME_FACTOR_USED ${KELVO_TIME_FACTOR})
elseif(KELVO_SANITIZE)
  set(KELVO_TIME_FACTOR_USED 3)
else()
  set(KELVO_TIME_FACTOR_USED 1)
endif()
math(EXPR KELVO_TEST_TIMEOUT "900 * ${KELVO_TIME_FACTOR_USED}")

# The platform layer: a folder keeps what differs between systems in
# NAME_posix.cpp and NAME_windows.cpp behind its own header, and the build
# takes the files of the target system only (tests too: NAME_posix_test.cpp
# runs on POSIX systems alone). A header that only gathers the system's
# headers and a few inline calls of different names (kelvo/sockets.h) has a
# copy in the folder's include_posix and include_windows, and the target
# system's is on the include path of the folder's users. Nothing else in
# the tree tests the system.
if(WIN32)
  set(KELVO_SYSTEM windows)
  set(KELVO_OTHER_SYSTEM_FILES "_posix(_test|_support)?\\.cpp$")
else()
  set(KELVO_SYSTEM posix)
  set(KELVO_OTHER_SYSTEM_FILES "_windows(_test|_support)?\\.cpp$")
endif()

# kelvo_library(NAME DIR DEPS...): a static library kelvo_NAME from DIR/*.cpp.
# DIR may name one file of a folder instead (DIR/FILE.cpp), for a part of the
# folder that others use without the rest: the library is that file alone,
# and the folder's library, made after it, leaves the file out.
set(KELVO_LIBRARY_DIRS "" CACHE INTERNAL "")
set(KELVO_LIBRARY_FILES "" CACHE INTERNAL "")
function(kelvo_library name dir)
  if(dir MATCHES "\\.cpp$")
    set(sources ${CMAKE_SOURCE_DIR}/${dir})
    set(KELVO_LIBRARY_FILES "${KELVO_LIBRARY_FILES};${sources}" CACHE INTERNAL "")
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_(test|support)\\.cpp$")
    list(FILTER sources EXCLUDE REGEX "${KELVO_OTHER_SYSTEM_FILES}")
    if(KELVO_LIBRARY_FILES)
      list(REMOVE_ITEM sources ${KELVO_LIBRARY_FILES})
    endif()
  endif()
  if(sources)
    add_library(kelvo_${name} STATIC ${sources})
    if(NOT dir MATCHES "^tests/")
      target_compile_options(kelvo_${name} PRIVATE ${KELVO_PROGRAM_OPTIONS})
    endif()
    target_include_directories(kelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kelvo_${name} PUBLIC ${ARGN})
  else()
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kelvo_${name} INTERFACE ${ARGN})
  endif()
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/include_${KELVO_SYSTEM})
    get_target_property(type kelvo_${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(kelvo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/${dir}/include_${KELVO_SYSTEM})
    else()
      target_include_directories(kelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/${dir}/include_${KELVO_SYSTEM})
    endif()
  endif()
  set_target_properties(kelvo_${name} PROPERTIES KELVO_DIR ${dir})
  set(KELVO_LIBRARY_DIRS "${KELVO_LIBRARY_DIRS};${name}=${dir}" CACHE INTERNAL "")
endfunction()

# kelvo_test_options(TARGET): tests and the emulator build at -Og with line
# tables only (a fifth less compile than -O1; the code they test is the
# product's, built with the build type's flags); the product keeps the build
# type's flags, and so does the emulator with KELVO_FAST_EMULATOR (the
# streams benchmark's peer). With clang they build at -O0: its -Og is its
# -O1, at which a test unit takes three times as long to compile.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KELVO_TEST_OPTIMIZE -O0)
else()
  set(KELVO_TEST_OPTIMIZE -Og)
endif()
function(kelvo_test_options target)
  get_target_property(type ${target} TYPE)
  if(KELVO_FAST_EMULATOR AND target MATCHES "^kelvo[-_]emulator$")
    return()
  endif()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${KELVO_TEST_OPTIMIZE}> -g1)
  endif()
endfunction()

# Units of a few files: the headers are parsed and the templates
# instantiated once a unit, a third to a half less work than file by file.
# The libraries, the emulator and the tests are built so. cmake/unity.py
# forms the units so that no name one file keeps to itself (in its
# anonymous namespace, test files' helpers too) meets another file of its
# unit.
option(KELVO_UNITY "Build the libraries and the tests a few files at a time" ON)
set(KELVO_UNITY_BATCH 16 CACHE STRING "Test files per unit of the unity test targets")
set(KELVO_UNITY_BYTES 160000 CACHE STRING "Most bytes of test source in one unit of the unity test targets")
set(KELVO_UNITY_LIBRARY_BATCH 8 CACHE STRING "Files per unit of the unity libraries")
set(KELVO_UNITY_LIBRARY_BYTES 100000 CACHE STRING "Most bytes of source in one unit of the unity libraries")
find_package(Python3 COMPONENTS Interpreter)
if(KELVO_UNITY AND NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: every file builds alone")
  set(KELVO_UNITY OFF)
endif()

# kelvo_unity(OUT TARGET FILES MAX_BYTES FILE...): the units of FILE...,
# written beside the build as TARGET_N.cpp (rewritten only when they change),
# each of at most FILES files and, unless one file is larger, MAX_BYTES of
# source; a file that builds alone stays as it is. The units follow the
# files' contents, so a change to one of them configures the build again.
function(kelvo_unity out target files bytes)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity.py --cache ${CMAKE_BINARY_DIR}/unity/scan.json
            ${CMAKE_BINARY_DIR}/unity ${target} ${CMAKE_SOURCE_DIR} ${files} ${bytes} ${ARGN}
    OUTPUT_VARIABLE units RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/unity.py failed for ${target}: ${err}")
  endif()
  string(STRIP "${units}" units)
  string(REPLACE "\n" ";" units "${units}")
  # A file's type that keeps a helper type of the file as a member is the
  # file's own, as when it builds alone; in a unit GCC takes the file for a
  # header and warns.
  foreach(u ${units})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND u MATCHES "^${CMAKE_BINARY_DIR}/unity/")
      set_source_files_properties(${u} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/unity.py ${ARGN})
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# kelvo_unity_libraries(): builds every kelvo library in units. A file with
# compile options, definitions or include directories of its own builds
# alone, as it would lose them in a unit. Called once, after every target
# and source property was set.
function(kelvo_unity_libraries)
  if(NOT KELVO_UNITY)
    return()
  endif()
  foreach(entry ${KELVO_LIBRARY_DIRS})
    if(entry STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "=.*" "" name "${entry}")
    set(t kelvo_${name})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(batched "")
    set(own "")
    foreach(src ${sources})
      set(props "")
      foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(v ${src} ${p})
        if(v)
          set(props "${v}")
        endif()
      endforeach()
      if(props OR NOT src MATCHES "\\.cpp$")
        list(APPEND own ${src})
      else()
        list(APPEND batched ${src})
      endif()
    endforeach()
    list(LENGTH batched n)
    if(n LESS 2)
      continue()
    endif()
    kelvo_unity(units ${t} ${KELVO_UNITY_LIBRARY_BATCH} ${KELVO_UNITY_LIBRARY_BYTES} ${batched})
    set_property(TARGET ${t} PROPERTY SOURCES ${units} ${own})
  endforeach()
endfunction()

# kelvo_tests(): one test executable per library with tests/DIR/*_test.cpp
# (a library of tests/ itself: in the folder its KELVO_TEST_DIR property
# names, else beside its sources), plus the process-level tests under
# tests/cmd/kelvo and the tour of the product under tests/e2e/tour (which
# shares their process support). Each is one CTest test.
function(kelvo_tests)
  set(dirs ${KELVO_LIBRARY_DIRS})
  list(APPEND dirs "cli_process=cmd/kelvo" "tour=e2e/tour" "wine_road=e2e/wine")
  foreach(entry ${dirs})
    if(entry STREQUAL "")
      continue()
    endif()
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 dir)
    if(dir MATCHES "^tests/")
      set(tdir ${CMAKE_SOURCE_DIR}/${dir})
      get_target_property(own kelvo_${name} KELVO_TEST_DIR)
      if(own)
        set(tdir ${CMAKE_SOURCE_DIR}/${own})
      endif()
    else()
      set(tdir ${CMAKE_SOURCE_DIR}/tests/${dir})
    endif()
    # A system whose port has not reached the suite yet leaves it out
    # (cmake/windows.cmake).
    if(DEFINED KELVO_SUITES AND NOT name IN_LIST KELVO_SUITES)
      continue()
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${tdir}/*_test.cpp)
    list(FILTER tests EXCLUDE REGEX "${KELVO_OTHER_SYSTEM_FILES}")
    if(NOT tests)
      continue()
    endif()
    file(GLOB support CONFIGURE_DEPENDS ${tdir}/*_support.cpp)
    list(FILTER support EXCLUDE REGEX "${KELVO_OTHER_SYSTEM_FILES}")
    if(name STREQUAL "tour" OR name STREQUAL "wine_road")
      list(APPEND support ${CMAKE_SOURCE_DIR}/tests/cmd/kelvo/process_support.cpp)
    endif()
    set(target test_${name})
    set(sources ${tests} ${support})
    if(KELVO_UNITY)
      kelvo_unity(sources ${target} ${KELVO_UNITY_BATCH} ${KELVO_UNITY_BYTES} ${sources})
    endif()
    add_executable(${target} ${sources})
    set_property(GLOBAL APPEND PROPERTY KELVO_TEST_TARGETS ${target})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET kelvo_test_support)
      target_link_libraries(${target} PRIVATE kelvo_test_support kelvo_test_tmpdir)
    endif()
    if(name STREQUAL "cli_process" OR name STREQUAL "tour" OR name STREQUAL "wine_road")
      if(name STREQUAL "cli_process")
        target_link_libraries(${target} PRIVATE kelvo_cli)
      endif()
      if(TARGET kelvo)
        add_dependencies(${target} kelvo)
      endif()
      if(TARGET kelvo-emulator)
        add_dependencies(${target} kelvo-emulator)
      endif()
      # The sanitized program links every library shared (program.cmake),
      # so the checks of the release link's start cost do not apply to it.
      if(KELVO_SANITIZE)
        target_compile_definitions(${target} PRIVATE KELVO_SANITIZED)
      endif()
    else()
      target_link_libraries(${target} PRIVATE kelvo_${name})
    endif()
    # The emulator only into the tests whose files use it, and only where
    # it builds (a system whose port has not reached it keeps the tests that
    # use it in its other system's files).
    if(TARGET kelvo_emulator AND NOT name STREQUAL "emulator"
       AND (NOT DEFINED KELVO_WINDOWS_LIBRARIES OR "emulator" IN_LIST KELVO_WINDOWS_LIBRARIES))
      file(GLOB files ${tdir}/*.cpp ${tdir}/*.h)
      list(FILTER files EXCLUDE REGEX "${KELVO_OTHER_SYSTEM_FILES}")
      foreach(f ${files})
        file(STRINGS ${f} uses REGEX "^#include \"tests/platform/" LIMIT_COUNT 1)
        if(uses)
          target_link_libraries(${target} PRIVATE kelvo_emulator)
          break()
        endif()
      endforeach()
    endif()
    kelvo_test_options(${target})
    # The road of kelvo.exe under wine is built on demand and run by the
    # Windows build's ctest (cmake/windows.cmake).
    if(name STREQUAL "wine_road")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      continue()
    endif()
    # The tree's locations reach the tests through the environment, so the
    # objects do not depend on where the tree is checked out (ccache hits
    # across clones).
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KELVO_TEST_TIMEOUT}
      ENVIRONMENT "KELVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELVO_BINARY_DIR=${CMAKE_BINARY_DIR};KELVO_TIME_FACTOR=${KELVO_TIME_FACTOR_USED}")
    # The suites that run the program itself with the machine's peers
    # (ctest -LE process leaves them out).
    if(name STREQUAL "cli_process" OR name STREQUAL "tour")
      set_tests_properties(${name} PROPERTIES LABELS process)
    endif()
  endforeach()
endfunction()

# Precompiled headers: the standard library and the third-party headers most
# units parse, compiled once for each group of targets built with the same
# flags, and reused by every target of the group (GCC checks each use and
# parses the headers instead, with a warning, where the flags do not fit).
# The headers are named with angle brackets only, so the generated header
# holds no path of the checkout and ccache hits across clones. Clang parses
# the headers instead: its header holds the paths of the files it was made
# from, so ccache would serve the units that use it to a checkout at the same
# path only (a second clone of the tree compiled them all again, a cold
# clang build takes a third less with them); and it refuses a header where
# the unit's flags define other macros, as the fuzz build's readers' do.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(default ON)
else()
  set(default OFF)
endif()
option(KELVO_PCH "Precompile the headers most units parse (GCC)" ${default})
set(KELVO_PCH_STD <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <tuple>
    <unordered_map> <utility> <variant> <vector>)
# The product's units: fmt and tl::expected come with internal/base/error.h
# (tl::expected through internal/codec/expected.h, which must come first);
# nlohmann's header stays out, as most product units never parse it.
set(KELVO_PCH_PRODUCT ${KELVO_PCH_STD} <fmt/core.h> <fmt/format.h> <internal/codec/expected.h>)
# The emulator and the test helpers beside it serve JSON.
set(KELVO_PCH_EMULATOR ${KELVO_PCH_STD} <fmt/core.h> <fmt/format.h> <internal/codec/expected.h> <nlohmann/json.hpp>)
# The tests: GoogleTest in every one, JSON in most.
set(KELVO_PCH_TESTS ${KELVO_PCH_STD} <fmt/core.h> <internal/codec/expected.h> <nlohmann/json.hpp> <gtest/gtest.h>)
# Besides, for the commands, their core and the tests of both (a sixth of the
# tree), the headers nearly every command includes. Named with angle
# brackets as well; a change to one rebuilds those targets, as it would.
set(KELVO_PCH_CLI <nlohmann/json.hpp> <internal/json/nlohmann.h> <internal/gotext/gotext.h>
    <internal/command/command.h> <internal/printers/terminal.h> <internal/cli/core/app.h>
    <internal/cli/core/exit.h> <internal/cli/core/getter.h> <internal/cli/core/display.h>)
set(KELVO_PCH_CLI_TARGETS kelvo_cli kelvo_cli_core test_cli test_cli_core)

# kelvo_closure(OUT TARGET): TARGET and every target it links, directly or
# through others.
function(kelvo_closure out target)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      list(APPEND links ${own})
    endif()
    foreach(l ${links})
      if(TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kelvo_pch_group(KIND PTHREAD CLI): the target that compiles the headers of
# KIND (product, emulator, tests; with the commands' headers when CLI) with
# the flags of its units, and its name
# in KELVO_PCH_TARGET. The flags that matter are those that set macros the
# headers test: FMT_SHARED, GTEST_HAS_PTHREAD and, where a dependency asks
# for -pthread (re2 and glib do), _REENTRANT; so each kind has a group with
# -pthread and one without.
function(kelvo_pch_group kind pthread cli)
  set(name kelvo_pch_${kind})
  if(cli)
    string(APPEND name _cli)
  endif()
  if(pthread)
    string(APPEND name _pthread)
  endif()
  set(KELVO_PCH_TARGET ${name} PARENT_SCOPE)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/kelvo_pch.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE fmt::fmt tl::expected Threads::Threads)
  if(kind STREQUAL "product")
    target_compile_options(${name} PRIVATE ${KELVO_PROGRAM_SECTIONS})
    target_precompile_headers(${name} PRIVATE ${KELVO_PCH_PRODUCT})
  else()
    # The emulator built with the product's optimisation (emulator_fast)
    # needs headers compiled at that level: GCC 12 fails on a header
    # precompiled at another.
    if(NOT kind STREQUAL "emulator_fast")
      kelvo_test_options(${name})
    endif()
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    if(kind STREQUAL "tests")
      target_link_libraries(${name} PRIVATE GTest::gtest)
      target_precompile_headers(${name} PRIVATE ${KELVO_PCH_TESTS})
    else()
      target_precompile_headers(${name} PRIVATE ${KELVO_PCH_EMULATOR})
    endif()
  endif()
  if(pthread)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  # Clang records in the header the times of the files it was made from and
  # refuses it where they differ, as when ccache serves it to a checkout made
  # later.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  if(cli)
    target_precompile_headers(${name} PRIVATE ${KELVO_PCH_CLI})
  endif()
endfunction()

# kelvo_precompiled_headers(): gives the precompiled headers to every kelvo
# library, the emulator and the tests that link kelvo_base (and so carry the
# macros the headers were compiled with). A target of one unit takes them
# too: its group's headers are compiled for the others anyway, and loading
# them costs less than parsing them.
# Called once, after every target was made.
function(kelvo_precompiled_headers)
  if(NOT KELVO_PCH)
    return()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kelvo_pch.cpp
       CONTENT "// The unit of the targets that only compile precompiled headers.\n")
  get_property(tests GLOBAL PROPERTY KELVO_TEST_TARGETS)
  set(targets "")
  foreach(entry ${KELVO_LIBRARY_DIRS})
    if(NOT entry STREQUAL "")
      string(REGEX REPLACE "=.*" "" name "${entry}")
      list(APPEND targets kelvo_${name})
    endif()
  endforeach()
  list(APPEND targets ${tests})
  foreach(t ${targets})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    kelvo_closure(closure ${t})
    if(type STREQUAL "INTERFACE_LIBRARY" OR NOT kelvo_base IN_LIST closure)
      continue()
    endif()
    set(pthread FALSE)
    foreach(c ${closure})
      get_target_property(options ${c} INTERFACE_COMPILE_OPTIONS)
      if(options MATCHES "-pthread")
        set(pthread TRUE)
      endif()
    endforeach()
    get_target_property(dir ${t} KELVO_DIR)
    if(t IN_LIST tests)
      set(kind tests)
    elseif(KELVO_FAST_EMULATOR AND t MATCHES "^kelvo[-_]emulator$")
      set(kind emulator_fast)
    elseif(dir MATCHES "^tests/")
      set(kind emulator)
    else()
      set(kind product)
    endif()
    set(cli FALSE)
    if(t IN_LIST KELVO_PCH_CLI_TARGETS)
      set(cli TRUE)
    endif()
    kelvo_pch_group(${kind} ${pthread} ${cli})
    target_precompile_headers(${t} REUSE_FROM ${KELVO_PCH_TARGET})
  endforeach()
endfunction()
