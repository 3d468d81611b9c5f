# spindrel_platform_library(name SOURCES ... LIBS ...)
#   A part of the platform layer: always a shared library, so one process
#   holds one instance of its state.
function(spindrel_platform_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# spindrel_test(name SOURCES ... LIBS ...)
#   A GoogleTest program; every test case runs as its own process with its
#   own temporary machine directory (see platform/testing).
function(spindrel_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} winlayer_test_main GTest::gtest GTest::gmock Threads::Threads)
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${props})
endfunction()

# spindrel_module(name LIBS ... TEST_LIBS ...)
#   A module of the system's code: a static library of the folder's *.cpp
#   (headers beside them), and one test program of tests/*.cpp.
function(spindrel_module name)
  cmake_parse_arguments(A "" "" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    spindrel_test(${name}_tests SOURCES ${tests} LIBS ${name} ${A_TEST_LIBS})
  endif()
endfunction()

# $<LINK_LIBRARY:NO_AS_NEEDED,lib>: a library linked although no symbol of it
# is named, for platform parts that register stand-in modules when loaded.
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED_SUPPORTED TRUE)
