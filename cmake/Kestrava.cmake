# Shared helpers: one library per folder, its tests labelled with the folder's name.
include(GoogleTest)

# kes_library(<target> SOURCES ... [DEPS ...])
function(kes_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kes_tests(<label> SOURCES ... DEPS ...): one test program per module, each case run by CTest. The
# folders of one module share its label and so add their tests to the same program.
function(kes_tests label)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(exe test_${label})
  if(TARGET ${exe})
    target_sources(${exe} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
    return()
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test bodies are macro-heavy and cheap to run: less optimisation compiles them much faster.
  target_compile_options(${exe} PRIVATE -O1)
  # The environment comes through `env`: gtest_discover_tests flattens its PROPERTIES list, so an
  # ENVIRONMENT of several variables would keep only the first.
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;KESTRAVA_ROOT=${CMAKE_BINARY_DIR}/test-root;KESTRAVA_COMPUTERNAME=TESTHOST;TZ=Europe/Berlin;LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()
