# The link line of the kelvo program. At start the program needs the C
# library and nothing else: the libraries every command may use are linked
# from their static archives, fmt is compiled in (cmd/kelvo/fmt.cpp),
# libstdc++ and libgcc are static, and libcurl, libsecret and libarchive are
# opened when first used. Each shared library costs the dynamic loader's time on every
# run, and shell completion runs the program on every TAB. Tests and the other
# executables link the shared libraries as before.

# Shared dependency (as the kelvo libraries name it) = static archive; an
# empty archive means the program provides the code itself.
set(KELVO_PROGRAM_STATIC
  "PkgConfig::RE2=libre2.a"
  "PkgConfig::YAML=libyaml.a"
  "PkgConfig::DEFLATE=libdeflate.a"
  "ZLIB::ZLIB=libz.a"
  "PkgConfig::ZSTD=libzstd.a"
  "expat=libexpat.a"
  "OpenSSL::SSL=libssl.a"
  "OpenSSL::Crypto=libcrypto.a"
  "PkgConfig::SODIUM=libsodium.a"
  "fmt::fmt=")

# kelvo_static_program(TARGET): links TARGET as described above. A library
# without its archive on this machine stays shared.
function(kelvo_static_program target)
  if(KELVO_SANITIZE)
    return()  # the sanitizer runtimes expect the shared C++ runtime
  endif()
  set_target_properties(${target} PROPERTIES KELVO_STATIC_LINK ON)
  set(static "$<BOOL:$<TARGET_PROPERTY:KELVO_STATIC_LINK>>")
  foreach(entry ${KELVO_PROGRAM_STATIC})
    # Windows links the libraries' targets from their static archives
    # already, with what each needs of the system (crypt32 for OpenSSL):
    # there only a plain name and the code the program provides itself
    # are replaced.
    if(WIN32 AND entry MATCHES "::" AND NOT entry MATCHES "=$")
      continue()
    endif()
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 dep)
    list(LENGTH parts n)
    set(replacement "")
    if(n GREATER 1)
      list(GET parts 1 archive)
      if(NOT archive STREQUAL "")
        string(MAKE_C_IDENTIFIER "KELVO_ARCHIVE_${archive}" var)
        find_library(${var} NAMES ${archive})
        if(NOT ${var})
          continue()
        endif()
        set(replacement "${${var}}")
      endif()
    endif()
    # Rewrites the dependency in every kelvo library's link interface: the
    # archive when the target being linked is the program, the shared
    # library otherwise.
    foreach(lib ${KELVO_LIBRARY_DIRS})
      if(lib STREQUAL "")
        continue()
      endif()
      string(REPLACE "=" ";" lparts "${lib}")
      list(GET lparts 0 name)
      if(NOT TARGET kelvo_${name})
        continue()
      endif()
      get_target_property(links kelvo_${name} INTERFACE_LINK_LIBRARIES)
      if(NOT links)
        continue()
      endif()
      list(TRANSFORM links REPLACE "^${dep}$" "$<IF:${static},${replacement},${dep}>")
      set_target_properties(kelvo_${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
    endforeach()
  endforeach()
  if(NOT target STREQUAL "")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
      # The archives' symbols stay out of the dynamic symbol table: the
      # OpenSSL that libcurl brings along must never bind to the program's
      # own copy.
      LINKER:--exclude-libs,ALL LINKER:--gc-sections)
    # A Windows program is linked whole and loads no shared library of
    # ours: neither packed relocations nor the start-up order apply there.
    if(WIN32)
      return()
    endif()
    # Relative relocations packed (DT_RELR) make the loader's work and the
    # pages it touches a fraction. lld 15 and later write them in the form
    # this C library accepts and link the program on every core, three times
    # faster than GNU ld, which writes them too; lld 14 does not.
    include(CheckLinkerFlag)
    kelvo_relr_lld(lld_dir)
    if(lld_dir)
      check_linker_flag(CXX "-fuse-ld=lld;-B${lld_dir}/;LINKER:-z,pack-relative-relocs" KELVO_LLD_RELR)
    endif()
    if(NOT KELVO_LLD_RELR)
      check_linker_flag(CXX "-fuse-ld=bfd;LINKER:-z,pack-relative-relocs" KELVO_BFD_RELR)
    endif()
    if(KELVO_LLD_RELR)
      target_link_options(${target} PRIVATE -fuse-ld=lld -B${lld_dir}/ LINKER:-z,pack-relative-relocs)
      kelvo_startup_order(${target} script)
    elseif(KELVO_BFD_RELR)
      target_link_options(${target} PRIVATE -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
      kelvo_startup_order(${target} script)
    elseif(NOT KELVO_LLD)
      kelvo_startup_order(${target} script)
    else()
      kelvo_startup_order(${target} lld)
    endif()
  endif()
endfunction()

# kelvo_relr_lld(OUT): a directory whose ld.lld is an lld of version 15 or
# later (the compiler finds it there through -B), or empty. Distributions
# install those beside their own versions (/usr/lib/llvm-N/bin).
function(kelvo_relr_lld out)
  set(${out} "" PARENT_SCOPE)
  set(dirs "")
  foreach(v RANGE 30 15 -1)
    list(APPEND dirs /usr/lib/llvm-${v}/bin)
  endforeach()
  find_program(KELVO_RELR_LLD NAMES ld.lld PATHS ${dirs} NO_DEFAULT_PATH)
  if(NOT KELVO_RELR_LLD)
    find_program(KELVO_RELR_LLD NAMES ld.lld)
  endif()
  if(NOT KELVO_RELR_LLD)
    return()
  endif()
  execute_process(COMMAND ${KELVO_RELR_LLD} --version OUTPUT_VARIABLE version ERROR_QUIET)
  if(NOT version MATCHES "LLD ([0-9]+)" OR CMAKE_MATCH_1 LESS 15)
    return()
  endif()
  # Only the linker in the directory the compiler searches.
  set(dir ${CMAKE_BINARY_DIR}/relr-lld)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${KELVO_RELR_LLD} ${dir}/ld.lld SYMBOLIC)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# kelvo_startup_order(TARGET script|lld): the functions the quick commands run
# (cmd/kelvo/startup.order, written by scripts/startup-order) placed side by
# side ahead of the rest of the code. Start-up then faults in a few hundred
# KiB of text instead of pages spread over all of it, each of which the kernel
# maps with its neighbours. GNU ld takes the order as a script that puts the
# sections of those functions first (every function has a section of its
# own), and so does lld 15 or later; lld 14 takes the list itself. Names the
# code no longer has match nothing.
function(kelvo_startup_order target linker)
  set(order ${CMAKE_SOURCE_DIR}/cmd/kelvo/startup.order)
  if(NOT EXISTS ${order})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order})
  if(linker STREQUAL "script")
    file(STRINGS ${order} names REGEX "^[A-Za-z_]")
    # Static initialisers and main run at every start, whatever the list
    # says, and so does code of objects built without a section per
    # function: the C runtime's start files, OpenSSL's processor probe and
    # libgcc's 128-bit division. A function's cold part sits in a section of
    # its own.
    set(body "    *(.text.startup .text.startup.*)\n")
    string(APPEND body "    *crt*.o(.text) *libcrypto.a:*cpuid.o(.text) *libgcc.a:_udiv*.o(.text)\n")
    foreach(name IN LISTS names)
      if(name MATCHES "^(.+)\\.cold$")
        string(APPEND body "    *(.text.unlikely.${CMAKE_MATCH_1})\n")
      else()
        string(APPEND body "    *(.text.${name})\n")
      endif()
    endforeach()
    set(script ${CMAKE_BINARY_DIR}/kelvo-startup.ld)
    # Rewritten only when its text changes, so a new configure does not
    # relink.
    file(GENERATE OUTPUT ${script} CONTENT
      "/* Generated from cmd/kelvo/startup.order. */\nSECTIONS\n{\n  .text.quick :\n  {\n${body}  }\n}\nINSERT BEFORE .text;\n")
    target_link_options(${target} PRIVATE LINKER:-T,${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  else()
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${order} LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
endfunction()
