include(GoogleTest)

# kv_add_component(<dir>): add a folder when it has a CMakeLists.txt and is
# selected by KV_COMPONENTS (a component is selected when it, one of its
# parents or one of its children is listed).
function(kv_component_selected dir out)
  if(NOT KV_COMPONENTS)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(c IN LISTS KV_COMPONENTS)
    string(FIND "${dir}/" "${c}/" a)
    string(FIND "${c}/" "${dir}/" b)
    if(a EQUAL 0 OR b EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

macro(kv_add_component dir)
  file(RELATIVE_PATH _kv_rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  kv_component_selected("${_kv_rel}" _kv_sel)
  if(_kv_sel AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# kv_add_subdirectories(): add every direct subfolder holding a CMakeLists.txt.
macro(kv_add_subdirectories)
  file(GLOB _kv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kv_children)
  foreach(_kv_child IN LISTS _kv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kv_child} AND NOT _kv_child STREQUAL "tests")
      kv_add_component(${_kv_child})
    endif()
  endforeach()
endmacro()

# kv_add_gtest(<target> PREFIX <name.> LABEL <unit|service|x11|netns|e2e>
#              SOURCES ... [LIBS ...] [TIMEOUT s] [ENV VAR=value ...])
# One GoogleTest program; every test case becomes a CTest test named
# <PREFIX><Suite>.<Case> with the given label.
find_program(KV_ENV_PROGRAM env REQUIRED)
function(kv_add_gtest target)
  cmake_parse_arguments(A "" "PREFIX;LABEL;TIMEOUT;LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "kv_add_gtest(${target}): LABEL is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The environment goes through env(1) as the tests' launcher: a list given
  # as the ENVIRONMENT property inside gtest_discover_tests' PROPERTIES keeps
  # only its first entry.
  if(A_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${KV_ENV_PROGRAM};${A_ENV}")
  endif()
  # LOCK names a resource that tests of several programs share (such as
  # processes found by name): ctest runs such tests one at a time.
  set(_lock "")
  if(A_LOCK)
    set(_lock RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${A_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT} ${_lock})
endfunction()
