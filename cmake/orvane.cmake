include(${CMAKE_CURRENT_LIST_DIR}/unity_components.cmake)

# orvane_component(<name> DEPS ...): the static library orvane_<name> built from every
# .cpp under src/<name>/ (main.cpp files excluded). A component without sources yet is an
# interface library that still carries its dependencies.
function(orvane_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(target orvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    orvane_unity_component(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test code is built without optimisation and with line tables only (ORVANE_TEST_DEBUG_LEVEL,
# 1 by default; 2 for full debug information when stepping through a test): it compiles in
# half the time, stack traces still name files and lines, and the components the tests
# exercise and time are the optimised libraries they link.
set(ORVANE_TEST_DEBUG_LEVEL 1 CACHE STRING "Debug information level (-gN) of test code")
function(orvane_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0 -g${ORVANE_TEST_DEBUG_LEVEL})
endfunction()

# A test program of several files is compiled in batches of ORVANE_TEST_UNITY_BATCH files, each
# batch one compilation unit (CMake's unity build): the headers the files share (GoogleTest, the
# fixtures, the components) are read once a batch instead of once a file, which is most of a
# small test file's compile time. File-local names (anonymous namespaces, statics) must
# therefore differ between the test files of one folder. 0 or 1 compiles each file on its own.
set(ORVANE_TEST_UNITY_BATCH 16 CACHE STRING "Test files compiled together in one unit (0: none)")

# orvane_test_program(<name> <labels> <timeout> <processors> <cost> <sources> <libraries>): one
# test executable from several test files, linked with <libraries> and gtest's main; each
# GoogleTest case becomes a CTest test named <suite>.<case> that counts as <processors> of the
# parallel jobs. <cost> is the guess of its seconds CTest starts from when it has no times of
# an earlier run (a fresh clone, as in CI): long tests first, short ones fill the gaps. One
# program per folder instead of one per file: each program costs a link of the components and
# a run that lists its tests, which cost more than compiling a small test file.
function(orvane_test_program name labels timeout processors cost sources libraries)
  add_executable(${name} ${sources})
  list(LENGTH sources source_count)
  if(ORVANE_TEST_UNITY_BATCH GREATER 1 AND source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ORVANE_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${libraries} GTest::gtest_main)
  orvane_test_compile_options(${name})
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The discovered tests' script flattens every property value into its argument list, so a
  # value that is a list (the labels "e2e;root") would shift every property after it. The
  # single values go through discovery; the labels are set by a script CTest reads after the
  # discovered tests, from the list of their names.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${timeout} PROCESSORS ${processors} COST ${cost})
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# orvane_test_dir(<dir> <labels> <timeout> <processors> <cost>): the program
# <kind>_<component> (e.g. unit_engine) from every *_test.cpp file in <dir>, linked with the
# test support library. The module framework's tests (framework_test_sources) go into a program
# of their own, <kind>_<component>_framework, that links only the runtime and its test modules.
# With ORVANE_TEST_PROGRAM_PER_FILE (the default in a sanitizer build, which builds only the
# programs it runs and runs them in parallel) each file is a program of its own,
# <kind>_<component>_<file>. framework_test_programs (in the caller's scope) receives the names
# of the framework's programs. Files listed in heavy_test_sources (in the caller's scope) go into
# <kind>_<component>_heavy, whose tests count as twice <processors>: they time what they measure
# and must not share a small machine with as many others.
if(ORVANE_SANITIZE)
  set(per_file_default ON)
else()
  set(per_file_default OFF)
endif()
option(ORVANE_TEST_PROGRAM_PER_FILE "One test program per test file" ${per_file_default})
function(orvane_test_dir dir labels timeout processors cost)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_filename_component(comp ${dir} NAME)
  get_filename_component(kind_dir ${dir} DIRECTORY)
  get_filename_component(kind ${kind_dir} NAME)
  set(framework "")
  set(heavy "")
  foreach(src ${tests})
    if(src IN_LIST framework_test_sources)
      list(APPEND framework ${src})
      list(REMOVE_ITEM tests ${src})
    elseif(src IN_LIST heavy_test_sources)
      list(APPEND heavy ${src})
      list(REMOVE_ITEM tests ${src})
    endif()
  endforeach()
  math(EXPR heavy_processors "${processors} * 2")
  set(framework_programs ${framework_test_programs})
  if(ORVANE_TEST_PROGRAM_PER_FILE)
    foreach(src ${framework} ${heavy} ${tests})
      get_filename_component(base ${src} NAME_WE)
      set(libraries "orvane_test_support;GTest::gmock")
      set(weight ${processors})
      if(src IN_LIST framework)
        set(libraries orvane_framework_test_support)
        list(APPEND framework_programs ${kind}_${comp}_${base})
      elseif(src IN_LIST heavy)
        set(weight ${heavy_processors})
      endif()
      orvane_test_program(${kind}_${comp}_${base} "${labels}" ${timeout} ${weight} ${cost}
                          "${src}" "${libraries}")
    endforeach()
  else()
    if(framework)
      orvane_test_program(${kind}_${comp}_framework "${labels}" ${timeout} ${processors} ${cost}
                          "${framework}" orvane_framework_test_support)
      list(APPEND framework_programs ${kind}_${comp}_framework)
    endif()
    if(heavy)
      orvane_test_program(${kind}_${comp}_heavy "${labels}" ${timeout} ${heavy_processors} ${cost}
                          "${heavy}" "orvane_test_support;GTest::gmock")
    endif()
    if(tests)
      orvane_test_program(${kind}_${comp} "${labels}" ${timeout} ${processors} ${cost}
                          "${tests}" "orvane_test_support;GTest::gmock")
    endif()
  endif()
  set(framework_test_programs ${framework_programs} PARENT_SCOPE)
endfunction()
