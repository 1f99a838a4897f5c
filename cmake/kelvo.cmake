# The program's code has every function and object in a section of its own:
# its link places the code that runs at start side by side and drops what
# nothing reaches (cmake/program.cmake). Tests and the emulator keep one
# section per file, so their objects stay as they were.
set(KELVO_PROGRAM_SECTIONS -ffunction-sections -fdata-sections)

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

# kelvo_library(NAME DIR DEPS...): a static library kelvo_NAME from DIR/*.cpp.
set(KELVO_LIBRARY_DIRS "" CACHE INTERNAL "")
function(kelvo_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|support)\\.cpp$")
  if(sources)
    add_library(kelvo_${name} STATIC ${sources})
    if(NOT dir MATCHES "^tests/")
      target_compile_options(kelvo_${name} PRIVATE ${KELVO_PROGRAM_SECTIONS})
    endif()
    target_include_directories(kelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kelvo_${name} PUBLIC ${ARGN})
  else()
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kelvo_${name} INTERFACE ${ARGN})
  endif()
  set(KELVO_LIBRARY_DIRS "${KELVO_LIBRARY_DIRS};${name}=${dir}" CACHE INTERNAL "")
endfunction()

# kelvo_test_options(TARGET): tests and the emulator build at -Og with line
# tables only (a fifth less compile than -O1; the code they test is the
# product's, built with the build type's flags); the product keeps the build
# type's flags, and so does the emulator with KELVO_FAST_EMULATOR (the
# streams benchmark's peer).
function(kelvo_test_options target)
  get_target_property(type ${target} TYPE)
  if(KELVO_FAST_EMULATOR AND target MATCHES "^kelvo[-_]emulator$")
    return()
  endif()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og> -g1)
  endif()
endfunction()

# kelvo_tests(): one test executable per library with tests/DIR/*_test.cpp,
# plus the process-level tests under tests/cmd/kelvo. Each is one CTest test.
function(kelvo_tests)
  set(dirs ${KELVO_LIBRARY_DIRS})
  list(APPEND dirs "cli_process=cmd/kelvo")
  foreach(entry ${dirs})
    if(entry STREQUAL "")
      continue()
    endif()
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 dir)
    if(dir MATCHES "^tests/")
      set(tdir ${CMAKE_SOURCE_DIR}/${dir})
    else()
      set(tdir ${CMAKE_SOURCE_DIR}/tests/${dir})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${tdir}/*_test.cpp)
    if(NOT tests)
      continue()
    endif()
    file(GLOB support CONFIGURE_DEPENDS ${tdir}/*_support.cpp)
    set(target test_${name})
    add_executable(${target} ${tests} ${support})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET kelvo_test_support)
      target_link_libraries(${target} PRIVATE kelvo_test_support)
    endif()
    if(name STREQUAL "cli_process")
      target_link_libraries(${target} PRIVATE kelvo_cli)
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
    # The emulator only into the tests whose files use it.
    if(TARGET kelvo_emulator AND NOT name STREQUAL "emulator")
      file(GLOB files ${tdir}/*.cpp ${tdir}/*.h)
      foreach(f ${files})
        file(STRINGS ${f} uses REGEX "^#include \"tests/platform/" LIMIT_COUNT 1)
        if(uses)
          target_link_libraries(${target} PRIVATE kelvo_emulator)
          break()
        endif()
      endforeach()
    endif()
    kelvo_test_options(${target})
    # The tree's locations reach the tests through the environment, so the
    # objects do not depend on where the tree is checked out (ccache hits
    # across clones).
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KELVO_TEST_TIMEOUT}
      ENVIRONMENT "KELVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELVO_BINARY_DIR=${CMAKE_BINARY_DIR};KELVO_TIME_FACTOR=${KELVO_TIME_FACTOR_USED}")
  endforeach()
endfunction()
