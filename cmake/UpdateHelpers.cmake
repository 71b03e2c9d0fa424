# update_library(NAME DEPS...): a static library of every .cpp in the current
# folder except tests (*_test.cpp) and program entries (*_main.cpp, main.cpp).
function(update_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(/main|_main)\\.cpp$")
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

# update_tests(DEPS...): one GoogleTest program per *_test.cpp in the folder.
# Programs named *_sweep_test.cpp (power-cut sweeps and other long runs) get
# the label "sweep", which the sanitizer and emulated runs leave out.
function(update_tests)
  if(NOT UPDATE_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    add_executable(${name} ${test})
    target_link_libraries(${name} PRIVATE ${ARGN} update_testsupport GTest::gtest_main)
    set(labels unit)
    if(name MATCHES "_sweep_test$")
      set(labels sweep)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 600 LABELS ${labels})
  endforeach()
endfunction()
