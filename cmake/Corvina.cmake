# corvina_library(<name> [WIDGETS] DEPS <targets...>)
# One static library per source folder, from every .cpp in it.
# Engine libraries link Qt Core only; WIDGETS marks a library of windows and dialogs.
function(corvina_library name)
  cmake_parse_arguments(ARG "WIDGETS" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Qt6::Core Threads::Threads ${ARG_DEPS})
  if(ARG_WIDGETS)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PUBLIC Qt6::Widgets)
  endif()
endfunction()

# corvina_test(<folder-name> [WIDGETS] DEPS <targets...>)
# One test program per tests/ folder, from every .cpp in it, with the shared test
# main; WIDGETS gives it a QApplication instead of a QCoreApplication.
function(corvina_test name)
  cmake_parse_arguments(ARG "WIDGETS" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(ARG_WIDGETS)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/TestMainWidgets.cpp)
    list(APPEND ARG_DEPS Qt6::Widgets)
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE testmain ${ARG_DEPS})
  if(ARG_WIDGETS)
    corvina_test_code(test_${name} WIDGETS)
  else()
    corvina_test_code(test_${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVINA_TEST_TARGETS test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()

# corvina_test_code(<target> [WIDGETS])
# Code of the tests and benchmarks: its debug information is line tables only, which keeps
# file and line in backtraces and costs a third less to compile than full -g. A test
# program (WIDGETS for the windows' tests) also takes the precompiled header of its kind:
# the standard library, Qt and GoogleTest headers most test files include, parsed once
# per build tree instead of once per file. The header is built once, by the small
# target corvina_pch_<kind>, and GCC takes it only where the compile flags match
# (-Winvalid-pch says when not). _REENTRANT comes with some system libraries' flags and
# is read by the C library's headers, so every test program defines it; with
# _GNU_SOURCE, which g++ defines, it changes nothing.
set(CORVINA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <map> <memory> <mutex> <set> <string> <thread> <unordered_map> <vector>
  <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QHash> <QString>
  <QStringList> <QTemporaryDir> <gtest/gtest.h> <gmock/gmock.h>)
set(CORVINA_PCH_WIDGETS_HEADERS ${CORVINA_PCH_HEADERS}
  <QApplication> <QImage> <QPainter> <QWidget> <QLabel> <QPushButton> <QCheckBox>
  <QToolButton> <QMouseEvent> <QAction> <QMenu> <QComboBox>)
function(corvina_test_code target)
  cmake_parse_arguments(ARG "WIDGETS;NO_PCH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  if(ARG_NO_PCH OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  target_compile_definitions(${target} PRIVATE _REENTRANT)
  set(donor corvina_pch)
  set(headers ${CORVINA_PCH_HEADERS})
  if(ARG_WIDGETS)
    set(donor corvina_pch_widgets)
    set(headers ${CORVINA_PCH_WIDGETS_HEADERS})
  endif()
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT ${CMAKE_SOURCE_DIR}/cmake/Precompiled.cpp)
    target_link_libraries(${donor} PRIVATE Qt6::Core Threads::Threads GTest::gtest GTest::gmock)
    if(ARG_WIDGETS)
      target_link_libraries(${donor} PRIVATE Qt6::Widgets)
    endif()
    target_compile_definitions(${donor} PRIVATE _REENTRANT)
    target_compile_options(${donor} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()
