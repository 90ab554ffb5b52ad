# zevrin_module(NAME SOURCES ... DEPS ...) makes the static library zevrin_NAME
# whose headers are included as "NAME/header.h" from src/.
function(zevrin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zevrin_${name} STATIC ${M_SOURCES})
  target_include_directories(zevrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zevrin_${name} PUBLIC ${M_DEPS})
endfunction()

# Windows test binaries cross-built here run under Wine: ctest starts each
# through scripts/wine-test, inside the Wine prefix and beside the fixture
# host that scripts/run-windows-tests sets up.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-test)
endif()

# zevrin_test(NAME SOURCES ... DEPS ...) makes a GoogleTest binary whose
# cases ctest runs one process each.
function(zevrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # A cross-built binary can list its cases only under Wine, which is up
    # when the tests run, not when they build.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
