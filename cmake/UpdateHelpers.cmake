# update_library(NAME DEPS...): a static library of every .cpp in the current
# folder except tests (*_test.cpp), program entries (*_main.cpp, main.cpp)
# and objects a program links directly (*_link.cpp).
function(update_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(/main|_main|_link)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# update_tests(DEPS...): the folder's GoogleTest programs, one for its unit
# tests (*_test.cpp) and one for its long runs (*_sweep_test.cpp: power-cut
# sweeps and the like, labelled "sweep", which the sanitizer and emulated
# runs leave out), each test of them a test of its own in CTest. The
# programs are named after the folder: env_tests and env_sweeps for env/,
# system_tests for tests/, support_tests for tests/support/. A folder links
# and names its test program once instead of once per test file.
function(update_tests)
  if(NOT UPDATE_BUILD_TESTS)
    return()
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder STREQUAL "tests")
    set(folder system)
  endif()
  string(REGEX REPLACE "^tests/" "" folder "${folder}")
  string(REPLACE "/" "_" folder "${folder}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(sweeps ${tests})
  list(FILTER sweeps INCLUDE REGEX "_sweep_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_sweep_test\\.cpp$")
  foreach(kind tests sweeps)
    if(NOT ${kind} OR (kind STREQUAL "sweeps" AND NOT UPDATE_BUILD_SWEEPS))
      continue()
    endif()
    set(name ${folder}_${kind})
    add_executable(${name} ${${kind}})
    target_link_libraries(${name} PRIVATE ${ARGN} update_testsupport GTest::gtest_main)
    # The test files themselves are built to run, not to be measured: at -O1,
    # a third less compile time than -O3; the code under test, in the
    # libraries they link, keeps the build's optimisation.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
    if(kind STREQUAL "sweeps")
      set(labels sweep)
    else()
      set(labels unit)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 600 LABELS ${labels})
  endforeach()
endfunction()
