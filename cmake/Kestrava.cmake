# Shared helpers: one library per folder, its tests labelled with the folder's name.
include(GoogleTest)

# Unity builds: each target's sources compile in batches, so a batch parses the heavy headers (GoogleTest,
# Qt, the standard library) once instead of once per file. Turn off to rebuild single files while editing.
option(KES_UNITY "Compile each target's sources in batches (unity build)" ON)
set(KES_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
set(CMAKE_UNITY_BUILD ${KES_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KES_UNITY_BATCH_SIZE})
if(KES_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A test fixture in an anonymous namespace is fine in its own file; read through the batch's #include,
  # GCC would warn about every TEST_F.
  add_compile_options(-Wno-subobject-linkage)
endif()

# GNU ld spends about three times lld's CPU on each test program (static libraries with line tables);
# link with lld where it is installed.
option(KES_LLD "Link with lld when the toolchain finds it" ON)
if(KES_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KES_HAVE_LLD)
  if(KES_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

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
  # SERIAL: tests that load the machine (thousands of loopback connections) run with no other test beside.
  cmake_parse_arguments(ARG "SERIAL" "PROGRAM" "SOURCES;DEPS" ${ARGN})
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
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test bodies are macro-heavy and cheap to run: less optimisation compiles them much faster.
  target_compile_options(${exe} PRIVATE -O1)
  # The fixture network every module's tests share (platform/testing/network_root.h).
  target_compile_definitions(${exe} PRIVATE KES_TEST_NETWORK="${PROJECT_SOURCE_DIR}/platform/tests/network")
  # The environment comes through `env`: gtest_discover_tests flattens its PROPERTIES list, so an
  # ENVIRONMENT of several variables would keep only the first.
  # Qt's runtime folder (and the DDE sockets under it) stays in the build tree, not in /tmp.
  set(runtime ${CMAKE_BINARY_DIR}/test-runtime)
  file(MAKE_DIRECTORY ${runtime})
  file(CHMOD ${runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;KESTRAVA_ROOT=${CMAKE_BINARY_DIR}/test-root;KESTRAVA_COMPUTERNAME=TESTHOST;TZ=Europe/Berlin;LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${runtime}")
  set(serial)
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label} ${serial}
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

# kes_pkg_config_target(<prefix> <module>): PkgConfig::<prefix> for the pkg-config module. pkg_check_modules
# makes a "-isystem DIR" of the module's flags an include folder of the target on the first configure only;
# a later configure takes the cached flags, where it stays a compile option. That changes the command of
# every file compiled against the target, which then builds again though nothing changed: it is an include
# folder here, on every configure.
function(kes_pkg_config_target prefix module)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  get_target_property(options PkgConfig::${prefix} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept)
  set(folders)
  set(folder_next OFF)
  foreach(option IN LISTS options)
    if(folder_next)
      list(APPEND folders ${option})
      set(folder_next OFF)
    elseif(option STREQUAL "-isystem")
      set(folder_next ON)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND folders ${CMAKE_MATCH_1})
    else()
      list(APPEND kept ${option})
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS ${kept})
  if(folders)
    set_property(TARGET PkgConfig::${prefix} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${folders})
  endif()
endfunction()
