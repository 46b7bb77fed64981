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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test code is built without optimisation: it compiles in half the time, and the components
# the tests exercise and time are the optimised libraries they link.
function(orvane_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# orvane_test_dir(<dir> <labels> <timeout> <processors>): one executable per *_test.cpp file in <dir>,
# linked with the test support library (the module framework's tests, listed in
# framework_tests, with the runtime's alone); each GoogleTest case becomes a CTest test that
# counts as <processors> of the parallel jobs.
function(orvane_test_dir dir labels timeout processors)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_filename_component(comp ${dir} NAME)
  get_filename_component(kind_dir ${dir} DIRECTORY)
  get_filename_component(kind ${kind_dir} NAME)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${kind}_${comp}_${base})
    add_executable(${exe} ${src})
    if(${exe} IN_LIST framework_tests)
      target_link_libraries(${exe} PRIVATE orvane_framework_test_support GTest::gtest_main)
    else()
      target_link_libraries(${exe} PRIVATE orvane_test_support GTest::gtest_main GTest::gmock)
    endif()
    orvane_test_compile_options(${exe})
    target_compile_definitions(${exe} PRIVATE
      ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} PROCESSORS ${processors})
  endforeach()
endfunction()
