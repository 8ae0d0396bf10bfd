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
  set_property(GLOBAL APPEND PROPERTY CORVINA_TEST_TARGETS test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()
