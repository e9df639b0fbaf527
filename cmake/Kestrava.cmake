# Shared helpers: one library per folder, its tests labelled with the folder's name.
include(GoogleTest)

# Precompiled headers: every test program shares one of the standard and GoogleTest headers its files
# include, built once by a host target with the flags the test programs have (GCC ignores a header
# built with other code-generation flags and parses the text). Not for the libraries: headers read from
# a precompiled one lose their system-header standing in GCC's inlining warnings (false -Warray-bounds
# at -O2), and Qt's headers cannot go in, their `slots`/`emit` macros clash with names in our code.
# Clang refuses a mismatched header outright, so it is for GCC only unless asked for.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KES_PCH_DEFAULT ON)
else()
  set(KES_PCH_DEFAULT OFF)
endif()
option(KES_PCH "Precompile the common headers of the test programs" ${KES_PCH_DEFAULT})

# ccache caches a compile that uses a precompiled header only when told to overlook the header's
# defines and time stamps. It is told through the environment of our compiles alone, on top of the
# sloppiness the user's configuration already has, which stays as it is.
if(KES_PCH AND CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL CCACHE_PROGRAM)
  find_program(KES_ENV_PROGRAM env)
  execute_process(COMMAND ${CCACHE_PROGRAM} -k sloppiness OUTPUT_VARIABLE kes_sloppiness
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE kes_sloppiness_result)
  if(NOT kes_sloppiness_result EQUAL 0)
    set(kes_sloppiness "")
  endif()
  string(REPLACE " " "" kes_sloppiness "${kes_sloppiness}")
  string(REPLACE "," ";" kes_sloppiness "${kes_sloppiness}")
  list(APPEND kes_sloppiness pch_defines time_macros)
  list(REMOVE_ITEM kes_sloppiness "")
  list(REMOVE_DUPLICATES kes_sloppiness)
  list(JOIN kes_sloppiness "," kes_sloppiness)
  if(KES_ENV_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KES_ENV_PROGRAM} CCACHE_SLOPPINESS=${kes_sloppiness} ${CCACHE_PROGRAM})
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${kes_sloppiness} ${CCACHE_PROGRAM})
  endif()
endif()

# kes_precompile_tests(<program>): the test program compiles with the shared precompiled header.
function(kes_precompile_tests exe)
  if(NOT KES_PCH)
    return()
  endif()
  if(NOT TARGET kes_pch_tests)
    set(source ${CMAKE_BINARY_DIR}/kes_pch/tests.cpp)
    file(WRITE ${source} "// Only the test programs' precompiled header is made from this target.\n")
    add_executable(kes_pch_tests ${source})
    kes_test_settings(kes_pch_tests)
    target_precompile_headers(kes_pch_tests PRIVATE <algorithm> <atomic> <cstdint> <filesystem> <functional>
      <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${exe} REUSE_FROM kes_pch_tests)
  # A header GCC cannot use costs the whole gain silently: say so.
  target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Winvalid-pch>)
endfunction()

# What every test program compiles and links with.
function(kes_test_settings exe)
  target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Qt6::Core)
  # Test bodies are macro-heavy and cheap to run: less optimisation compiles them much faster.
  target_compile_options(${exe} PRIVATE -O1)
  # The fixture network every module's tests share (platform/tests/network_root.h).
  target_compile_definitions(${exe} PRIVATE KES_TEST_NETWORK="${PROJECT_SOURCE_DIR}/platform/tests/network")
endfunction()

# kes_library(<target> SOURCES ... [DEPS ...])
function(kes_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kes_tests(<label> SOURCES ... DEPS ...): one test program per module, each case run by CTest. The
# folders of one module share its label and so add their tests to the same program. PROGRAM names a
# program of its own, for tests that must not share one (a module whose code is also in a shared library).
function(kes_tests label)
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;DEPS" ${ARGN})
  set(exe test_${label})
  if(ARG_PROGRAM)
    set(exe ${ARG_PROGRAM})
  endif()
  if(TARGET ${exe})
    target_sources(${exe} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
    return()
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
  kes_test_settings(${exe})
  kes_precompile_tests(${exe})
  # The environment comes through `env`: gtest_discover_tests flattens its PROPERTIES list, so an
  # ENVIRONMENT of several variables would keep only the first.
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;KESTRAVA_ROOT=${CMAKE_BINARY_DIR}/test-root;KESTRAVA_COMPUTERNAME=TESTHOST;TZ=Europe/Berlin;LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kes_embed_text(<target> <symbol> <file>): the file's text as `const std::string_view kes::embedded::<symbol>`,
# compiled into the target; editing the file reconfigures.
function(kes_embed_text target symbol file)
  file(READ ${file} KES_EMBED_TEXT)
  set(KES_EMBED_SYMBOL ${symbol})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embed.cpp.in ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  target_sources(${target} PRIVATE ${out})
endfunction()
