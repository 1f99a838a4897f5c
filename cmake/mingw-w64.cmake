# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour, so std::thread and std::mutex work) against the static dependency
# prefix that scripts/setup-windows builds:
#
#   cmake -S . -B build-windows/kelvo -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The prefix is build-windows/prefix beside this folder unless
# KELVO_WINDOWS_PREFIX (a cache variable, or the environment variable of that
# name) names another. Everything links statically: the executables need no
# DLL beyond the system's own. Test executables run under wine through
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest works as it does natively; the wine
# prefix is the one the setup made, never the user's ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kelvo_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kelvo_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kelvo_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_kelvo_host}-windres)

if(NOT KELVO_WINDOWS_PREFIX)
  if(DEFINED ENV{KELVO_WINDOWS_PREFIX})
    set(KELVO_WINDOWS_PREFIX "$ENV{KELVO_WINDOWS_PREFIX}")
  else()
    get_filename_component(KELVO_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows/prefix" ABSOLUTE)
  endif()
endif()
set(KELVO_WINDOWS_PREFIX "${KELVO_WINDOWS_PREFIX}" CACHE PATH "Static dependency prefix of the Windows build")
# try_compile projects read the toolchain file again; they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVO_WINDOWS_PREFIX)

# Libraries, headers and package files come from the prefix alone (which holds
# its own copy of Debian's mingw zlib, so the sysroot's import library
# libz.dll.a is never picked); programs run on this machine come from the host.
set(CMAKE_FIND_ROOT_PATH "${KELVO_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix only, and answers for static linking: the
# private libraries (ws2_32, crypt32, zstd under libarchive, ...) and the
# defines that select the static form of a header (CURL_STATICLIB, ...).
set(ENV{PKG_CONFIG_LIBDIR} "${KELVO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# No libgcc/libstdc++/winpthread DLLs beside the executables.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KELVO_WINE NAMES wine wine64)
if(KELVO_WINE)
  if(NOT DEFINED ENV{WINEPREFIX})
    get_filename_component(_kelvo_wineprefix "${KELVO_WINDOWS_PREFIX}/../wine" ABSOLUTE)
    set(ENV{WINEPREFIX} "${_kelvo_wineprefix}")
  endif()
  if(NOT DEFINED ENV{WINEDEBUG})
    set(ENV{WINEDEBUG} "-all")
  endif()
  # ctest runs tests in its own environment: the emulator carries the prefix.
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=$ENV{WINEPREFIX}" "WINEDEBUG=$ENV{WINEDEBUG}" ${KELVO_WINE})
endif()
