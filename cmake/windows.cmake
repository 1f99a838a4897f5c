# The Windows build: what CMakeLists.txt adds when it cross-builds with
# cmake/mingw-w64.cmake (scripts/build-windows). Included once, after the
# packages are found.
#
# The port proceeds library by library. KELVO_WINDOWS_LIBRARIES names the
# libraries that build for Windows, in the order CMakeLists.txt makes them,
# and KELVO_SUITES the test suites that build and pass under wine; the
# default target builds those alone (kelvo.exe once its libraries are all
# there), so the build succeeds at every step. A library joins the list once
# it and everything it links build; a suite once it passes, with the tests
# that cannot hold on Windows left out by name in KELVO_WINDOWS_SKIPS.

set(KELVO_WINDOWS_LIBRARIES
  codec base gotext json yaml tabwriter command records ids money wire transport netx apierrors sched archive
  digest objstore diff workspaces refdata netaddr config providers asio test_support
  text gotemplate jsonpath kube printers prometheus api_v1
  kubeconfig_check providers_kubernetes sqldb migrations authz ledger billing pricing credentials identity audit
  store kinds events attempts connections supply platcrypto processes gateway nodes modelpolicy server
  proc
  term
  ws
  stream
  sshcli
  rootdir snapshot tarzst quarnel volumes memstore files
  mcp cli_core
  cli_system
  cli)
set(KELVO_SUITES
  codec base gotext json yaml tabwriter command records ids money wire transport apierrors sched archive digest
  diff workspaces refdata netaddr config providers asio test_support
  gotemplate jsonpath kube printers api_v1
  providers_kubernetes nodes server
  proc
  term
  ws
  stream
  sshcli
  rootdir snapshot volumes files tarzst
  mcp cli_core
  cli_system
  quarnel)

# Tests that cannot hold on Windows, each with the reason, as
# "SUITE TEST-PATTERN REASON" entries: the suite runs without them (a
# negative GTEST_FILTER) and the reasons are printed when it is configured.
# A test that does not even compile there lives in a *_posix_test.cpp file.
set(KELVO_WINDOWS_SKIPS
  "diff Peer.* GNU diff and patch are Linux peers"
  "yaml Write.EveryReaderReadsAwkwardStringsBack PyYAML is a Linux peer"
  "yaml Write.Kubectl* kubectl is a Linux peer here"
  "yaml Write.MatchesKubectlYamlOutput kubectl is a Linux peer here"
  "transport CurlTransport.Cancellation* it sees the reader wait in poll through Linux's /proc"
  "transport ContextBinding.RunContextEndsRequestsAndBodies it sees the reader wait in poll through Linux's /proc"
  "transport CurlTransport.AStalledTLSHandshakeEndsAtTheLimit it makes its certificate with the openssl command"
  "transport CurlTransport.HttpsWithTheCAFromSSL_CERT_FILEOrSSL_CERT_DIR it makes its certificates with the openssl command"
  "transport CurlTransport.AMissingHTTPLibraryFailsEveryRequestSayingSo libcurl is linked into the Windows program"
  "transport ProxyFor.UpperCaseWinsOverLowerCase Windows has one variable whatever the case of its name"
  "archive PackSource.ArchiveReadByTheRealTools tar, gzip and sha256sum are Linux peers"
  "archive PackSource.PaxRecordsOnlyForLongOrNonAsciiNames python3 is a Linux peer"
  "archive PackSource.Deterministic it sets times with touch through sh"
  "archive PackSource.ZstandardExtraPatternsAndSkippedDirectories tar, gzip and zstd are Linux peers"
  "archive PackSource.EmptyDirectoriesGiveAnArchiveWithoutEntries tar and gzip are Linux peers"
  "archive PackSource.IgnoreFilesMustNotBeFifosOrDevices Windows has neither FIFOs nor /dev/zero"
  "archive PackSource.Unreadable* it takes reading away with permission bits"
  "archive IgnorePeer.AgreesWithGit git is a Linux peer"
  "archive Gzip.GzipToolAcceptsIt gzip is a Linux peer"
  "archive Utf8Names.* libarchive on msvcrt writes no UTF-8 names (internal/archive/libarchive_windows.cpp)"
  "config Config.RegistrySigningKeys it makes its keys with the openssl command"
  "config Config.RegisterMergesRolesWithoutRepeats mingw's std::type_index orders a type of internal linkage both before and after some others, which breaks the test's map"
  "kube Quantity.MatchesKubectl kubectl is a Linux peer here"
  "printers KYAML.EveryReaderReadsTheStringsBack PyYAML is a Linux peer"
  "nodes Bootstrap.ShellQuoteRoundTripsThroughSh sh is a Linux peer"
  "nodes Bootstrap.*DashAndBash dash and bash are Linux peers"
  "nodes Bootstrap.UnsupportedArchitectureStopsFirst it runs the installer with sh, a Linux peer"
  "nodes BootstrapInstall.* it runs the installer with sh in a Linux mount namespace"
  "term Console.* wine gives a program that ctest starts no console (under a pseudo-terminal, as script -c gives, they pass)"
  "sshcli EntryString.AccountBoundForm its ProxyCommand is in POSIX words (config_windows_test.cpp has the Windows form)"
  "sshcli WriteConfig.NewBlockGoesFirstAndTheUsersSectionsStayUnchanged it checks permission bits, which Windows keeps in access lists (base's tests check those)"
  "sshcli PinHostKey.KeepsOtherHostsAndPinsOneLine it checks permission bits, which Windows keeps in access lists (base's tests check those)"
  "sshcli Identity.OnePairPerAccountAndServerMadeOnceAndKeptPrivate it checks permission bits (workspace_windows_test.cpp checks the access lists)"
  "sshcli Identity.PublishingNeverReplacesAFileThatIsThere it checks permission bits (workspace_windows_test.cpp checks the access lists)"
  "sshcli WriteConfig.SymlinkedFileIsReplacedAtItsTarget wine makes no symbolic links"
  "sshcli Identity.ALinkInItsPlaceIsRefusedNotFollowed wine makes no symbolic links"
  "sshcli OpenSSH.* ssh and sh are Linux peers here"
  "sshcli SSHKey.OpenSSHReadsWhatWeWriteAndAgreesOnTheFingerprint ssh-keygen is a Linux peer here"
  "sshcli ProbeOpenSSH.* ssh and its stand-in, a sh script, are Linux peers here (openssh_windows_test.cpp has a Windows stand-in)"
  "sshcli RunOpenSSH.* ssh and its stand-in, a sh script, are Linux peers here (openssh_windows_test.cpp has a Windows stand-in)"
  "cli_core KubectlPeer.* kubectl is a Linux peer here"
  "cli_core IsTerminalWindows.AConsoleIs wine gives a program that ctest starts no console"
  "mcp EditJSON.KeepsEverythingButTheEntry Python reads the files back, a Linux peer here"
  "mcp EditTOML.AppendsAndKeepsEveryByteBefore Python reads the files back, a Linux peer here"
  "mcp EditTOML.ForcedUpdatesCutTheOldTableOnly Python reads the files back, a Linux peer here"
  "mcp EditTOML.StringsAreLiteralWherePossible Python reads the files back, a Linux peer here"
  "mcp Install.PathsClientsAndFailures it makes a symbolic link, which wine does not make")

# Windows 10's API, without the parts of <windows.h> nothing here uses, and
# without its min and max macros, which would replace std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# The POSIX build opens libcurl and libarchive when they are first used. The
# Windows build links them statically (there is no DLL of them to ship) and
# the program exports the entry points their users bind by name, so
# SharedLibrary finds them in the program itself (internal/base/dynlib.h).
# The exported names are those the binding code asks for.
# FindCURL's target carries neither CURL_STATICLIB nor curl's own
# dependencies; pkg-config (asked for static linking) gives both.
pkg_check_modules(CURL_STATIC REQUIRED IMPORTED_TARGET libcurl)

# kelvo_windows_exports(TARGET NAME SOURCE DEP...): TARGET's users link DEP
# and export every entry point SOURCE binds with .bind("NAME", ...).
function(kelvo_windows_exports target name source)
  file(STRINGS ${CMAKE_SOURCE_DIR}/${source} binds REGEX "\\.bind\\(\"[A-Za-z_0-9]+\"")
  set(def "EXPORTS\n")
  foreach(line ${binds})
    string(REGEX MATCH "\\.bind\\(\"([A-Za-z_0-9]+)\"" _ "${line}")
    string(APPEND def "  ${CMAKE_MATCH_1}\n")
  endforeach()
  set(file ${CMAKE_BINARY_DIR}/exports/${name}.def)
  file(CONFIGURE OUTPUT ${file} CONTENT "${def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
  target_link_libraries(${target} PUBLIC ${ARGN})
  target_link_options(${target} INTERFACE ${file})
endfunction()

# Once every target exists: what the libraries need of the system, and the
# default target.
function(kelvo_windows_finish)
  # Security descriptors of private files and the user's profile folder.
  target_link_libraries(kelvo_base PUBLIC advapi32 shell32 ole32)
  if(TARGET kelvo_test_support)
    target_link_libraries(kelvo_test_support PUBLIC ws2_32)
  endif()
  if(TARGET kelvo_transport)
    kelvo_windows_exports(kelvo_transport curl internal/transport/curl.cpp PkgConfig::CURL_STATIC)
  endif()
  if(TARGET kelvo_archive)
    kelvo_windows_exports(kelvo_archive archive internal/archive/libarchive.cpp PkgConfig::ARCHIVE)
  endif()
  if(TARGET kelvo_asio)
    target_link_libraries(kelvo_asio PUBLIC ws2_32 mswsock)
  endif()
  # The system's random generator, of the credentials.
  if(TARGET kelvo_credentials)
    target_link_libraries(kelvo_credentials PUBLIC bcrypt)
  endif()
  # objstore names expat bare (-lexpat), found in the prefix's libraries.
  if(TARGET kelvo_objstore)
    target_link_directories(kelvo_objstore INTERFACE ${KELVO_WINDOWS_PREFIX}/lib)
  endif()
  # The rooted directory handle opens names relative to directory handles.
  if(TARGET kelvo_rootdir)
    target_link_libraries(kelvo_rootdir PUBLIC ntdll)
  endif()

  # Everything the port has not reached stays out of the default target.
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(ported "")
  foreach(name ${KELVO_WINDOWS_LIBRARIES})
    list(APPEND ported kelvo_${name})
  endforeach()
  set(all_ported TRUE)
  foreach(entry ${KELVO_LIBRARY_DIRS})
    string(REGEX REPLACE "=.*" "" name "${entry}")
    if(NOT name STREQUAL "" AND NOT name IN_LIST KELVO_WINDOWS_LIBRARIES AND NOT "${entry}" MATCHES "=tests/")
      set(all_ported FALSE)
    endif()
  endforeach()
  get_property(tests GLOBAL PROPERTY KELVO_TEST_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR t IN_LIST ported OR t IN_LIST tests)
      continue()
    endif()
    if(t STREQUAL "kelvo" AND all_ported)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endforeach()

  # The road of kelvo.exe: a test program of the Linux build (tests/e2e/wine,
  # made there on demand) runs it under wine against that build's emulator
  # and compares it with that build's kelvo.
  set(KELVO_NATIVE_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH "The Linux build whose road test drives kelvo.exe")
  if(TARGET kelvo AND all_ported AND KELVO_WINE)
    add_test(NAME wine_road_driver COMMAND ${CMAKE_COMMAND} --build ${KELVO_NATIVE_BUILD} --target test_wine_road kelvo)
    set_tests_properties(wine_road_driver PROPERTIES FIXTURES_SETUP wine_road_driver)
    add_test(NAME wine_road COMMAND ${KELVO_NATIVE_BUILD}/test_wine_road --gtest_brief=1)
    set_tests_properties(wine_road PROPERTIES FIXTURES_REQUIRED "wine;wine_road_driver" TIMEOUT ${KELVO_TEST_TIMEOUT}
      ENVIRONMENT "KELVO_WINDOWS_KELVO=$<TARGET_FILE:kelvo>;KELVO_WINE=${KELVO_WINE};WINEPREFIX=$ENV{WINEPREFIX};WINEDEBUG=-all;KELVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELVO_BINARY_DIR=${KELVO_NATIVE_BUILD};KELVO_TIME_FACTOR=${KELVO_TIME_FACTOR_USED}")
  endif()

  # The checks of the compiler and of the build's own tools run in the
  # native build: here they would run the Windows compiler without the
  # prefix, or a program made for Windows on this machine.
  foreach(t records_field_list_check result_nodiscard_check toml_clang unity_units ccache_pch_key)
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()

  # Wine's server and its system processes start with the first program
  # and inherit its output: ctest would wait for them to end (a minute)
  # before it saw that test finish. They are started first, away from
  # ctest's pipes, and the server stays a minute after the last program
  # (-p60; "-p 60" would keep it for ever).
  if(KELVO_WINE)
    get_filename_component(wine_dir ${KELVO_WINE} DIRECTORY)
    find_program(KELVO_WINESERVER wineserver HINTS ${wine_dir})
    add_test(NAME wine_started COMMAND /bin/sh -c
      "'${KELVO_WINESERVER}' -p60 </dev/null >/dev/null 2>&1; '${KELVO_WINE}' cmd /c exit </dev/null >/dev/null 2>&1")
    set_tests_properties(wine_started PROPERTIES FIXTURES_SETUP wine
      ENVIRONMENT "WINEPREFIX=$ENV{WINEPREFIX};WINEDEBUG=-all")
    foreach(suite ${KELVO_SUITES})
      if(TEST ${suite})
        set_tests_properties(${suite} PROPERTIES FIXTURES_REQUIRED wine)
      endif()
    endforeach()
  endif()

  # The tests left out, by suite.
  set(filters "")
  foreach(entry ${KELVO_WINDOWS_SKIPS})
    if(NOT entry MATCHES "^([A-Za-z0-9_]+) ([^ ]+) (.+)$")
      message(FATAL_ERROR "KELVO_WINDOWS_SKIPS: \"${entry}\" is not SUITE TEST REASON")
    endif()
    set(suite ${CMAKE_MATCH_1})
    string(APPEND filter_${suite} ":${CMAKE_MATCH_2}")
    list(APPEND filters ${suite})
    message(STATUS "Windows: ${suite} leaves out ${CMAKE_MATCH_2}: ${CMAKE_MATCH_3}")
  endforeach()
  list(REMOVE_DUPLICATES filters)
  foreach(suite ${filters})
    if(NOT TEST ${suite})
      continue()
    endif()
    string(SUBSTRING "${filter_${suite}}" 1 -1 negative)
    set_property(TEST ${suite} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${negative}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvo_windows_finish)
