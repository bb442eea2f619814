# The test switch's marker (platform/privilege.h): name and text fixed, written into the build tree at configure
# time. A privileged test process takes stand-ins and overrides only when it is root's and nobody else can have
# changed it or a folder above it, which holds when root configures this build in root's own folders.
set(QM_TEST_STANDINS_MARKER "${CMAKE_BINARY_DIR}/quelmora-test-standins")
file(WRITE "${QM_TEST_STANDINS_MARKER}" "stand-ins and overrides for this build's tests\n")
file(CHMOD "${QM_TEST_STANDINS_MARKER}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Build helpers shared by every folder.

# Adds every immediate subfolder that holds a CMakeLists.txt, in name order, so a new component
# needs no edit of its parent.
function(qm_add_subdirs)
  cmake_parse_arguments(S "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(child IN_LIST S_EXCEPT)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qm_add_test(NAME name SOURCES ... LIBS ... LABELS unit|e2e|gui [TIMEOUT s])
# One GoogleTest executable; its tests are registered with CTest one by one.
function(qm_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT QUELMORA_TEST_STANDINS=${QM_TEST_STANDINS_MARKER}
    DISCOVERY_TIMEOUT 30)
endfunction()

# qm_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer target, built only in the fuzz build.
function(qm_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZERS ${F_NAME})
endfunction()
