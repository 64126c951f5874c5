# quelix_add_gtest(NAME SOURCES ... [LIBS ...] [WHOLE] [OWN_MAIN] [WINDOW] [DRAWS] [CAMERA]
#                  [TIMEOUT s] [LABELS ...] [DEPENDS targets ...] [DEFINES ...] [INCLUDES dirs ...])
#   Builds a GoogleTest program into build/tests-bin; every test program of the
#   project is registered through here.
#   - By default every test case becomes its own ctest entry (discovered when
#     ctest runs), so the cases run in parallel; WHOLE registers the program as
#     one entry instead, for suites that share an expensive fixture.
#   - OWN_MAIN: the program has its own main (it makes a QApplication or parses
#     arguments), so GoogleTest's main is not linked.
#   - WINDOW: a program of the client's windows: linked with ktclient_ui, finds
#     the libraries of build/bin, knows the source folder, and draws (below).
#   - DRAWS marks programs that draw with OpenGL: under the sanitizers their
#     leak check is off, because Mesa's driver is unloaded before the report and
#     its blocks then show up as leaks of an unknown module (memory errors are
#     still caught).
#   - CAMERA: the program starts ktcam (KTCAM_PATH) and needs the engine built.
include_guard(GLOBAL)
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(X11 REQUIRED)

# A private X server and reading its screen (tests/common/XScreen.h), for the
# tests and benchmarks that need a screen of their own.
add_library(quelix_xscreen STATIC ${CMAKE_SOURCE_DIR}/tests/common/XScreen.cpp)
target_include_directories(quelix_xscreen PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quelix_xscreen PUBLIC X11::X11 X11::Xtst)

if(QUELIX_SANITIZE)
  set(QUELIX_DRAW_TEST_ENV "ASAN_OPTIONS=detect_leaks=0")
else()
  set(QUELIX_DRAW_TEST_ENV "")
endif()

function(quelix_add_gtest name)
  cmake_parse_arguments(T "WHOLE;OWN_MAIN;WINDOW;DRAWS;CAMERA" "TIMEOUT"
    "SOURCES;LIBS;LABELS;DEPENDS;DEFINES;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${T_INCLUDES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  if(T_WINDOW)
    set(T_DRAWS TRUE)
    target_link_libraries(${name} PRIVATE ktclient_ui)
    target_compile_definitions(${name} PRIVATE QUELIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/bin")
  endif()
  if(T_CAMERA)
    target_compile_definitions(${name} PRIVATE KTCAM_PATH="$<TARGET_FILE:ktcam>")
    list(APPEND T_DEPENDS ktcam OvRbPlay)
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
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
