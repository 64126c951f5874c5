# quelix_add_gtest(NAME SOURCES ... [LIBS ...] [WHOLE] [TIMEOUT s] [LABELS ...])
#   Builds a GoogleTest program. By default every test case becomes its own
#   ctest entry (discovered when ctest runs), so the cases run in parallel;
#   WHOLE registers the program as one entry instead, for suites that share an
#   expensive fixture (a camera, a server, a window). DRAWS marks programs that
#   draw with OpenGL: under the sanitizers their leak check is off, because
#   Mesa's driver is unloaded before the report and its blocks then show up as
#   leaks of an unknown module (memory errors are still caught).
include(GoogleTest)
find_package(GTest REQUIRED)

if(QUELIX_SANITIZE)
  set(QUELIX_DRAW_TEST_ENV "ASAN_OPTIONS=detect_leaks=0")
else()
  set(QUELIX_DRAW_TEST_ENV "")
endif()

function(quelix_add_gtest name)
  cmake_parse_arguments(T "WHOLE;DRAWS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Only properties with a value: gtest_discover_tests passes them on as a
  # flat list, where an empty value would swallow the next property's name
  # (an empty LABELS took the leak-check setting of the drawing tests).
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_DRAWS AND QUELIX_DRAW_TEST_ENV)
    list(APPEND props ENVIRONMENT "${QUELIX_DRAW_TEST_ENV}")
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  endif()
endfunction()
