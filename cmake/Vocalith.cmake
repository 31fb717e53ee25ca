# Helpers shared by every area's CMakeLists.

function(vocalith_area_enabled area out)
  if(VOCALITH_AREAS STREQUAL "" OR area IN_LIST VOCALITH_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(vocalith_add_area area)
  vocalith_area_enabled(${area} enabled)
  if(enabled AND EXISTS ${CMAKE_SOURCE_DIR}/src/${area}/CMakeLists.txt)
    add_subdirectory(src/${area})
  endif()
endfunction()

function(vocalith_add_area_tests area)
  vocalith_area_enabled(${area} enabled)
  if(VOCALITH_TESTS AND enabled AND EXISTS ${CMAKE_SOURCE_DIR}/tests/${area}/CMakeLists.txt)
    add_subdirectory(tests/${area})
  endif()
endfunction()

# Test code (the tests' own sources and the mock servers only tests use) is built at -Og: what
# it checks are the libraries, which keep the build's optimisation, and -Og compiles this
# template-heavy code in about two thirds of the time -O2 takes.
function(vocalith_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# vocalith_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest binary registered as one CTest test. Tests labelled "desktop"
# need scripts/with-desktop around them; scripts/test runs them there.
function(vocalith_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  # What the program looks for beside itself only (its page channel, its accessibility
  # reader): a copy in each folder of desktop tests.
  if("desktop" IN_LIST labels)
    vocalith_place_beside(${T_NAME} vocalith-page-channel libvocalith-page-channel.so page_channel)
    vocalith_place_accessibility_reader(${T_NAME})
  endif()
  vocalith_test_code(${T_NAME})
endfunction()

# vocalith_place_beside(target built file [folder]): a copy of `file`, which the target
# `built` makes, in the folder of the executable `target` (or in `folder` there), made again
# whenever `built` is rebuilt; one copy per folder however many executables it serves.
function(vocalith_place_beside target built file)
  if(NOT TARGET ${built})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  if(ARGC GREATER 3)
    set(dir ${dir}/${ARGV3})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${dir})
  string(MAKE_C_IDENTIFIER "copy_${built}_${rel}" copy_target)
  if(NOT TARGET ${copy_target})
    add_custom_command(OUTPUT ${dir}/${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${built}> ${dir}/${file}
      DEPENDS ${built} $<TARGET_FILE:${built}>)
    add_custom_target(${copy_target} DEPENDS ${dir}/${file})
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()

# The program looks for its accessibility reader beside itself only: a test or benchmark
# executable `target` that reads the focused element gets a copy in its folder.
function(vocalith_place_accessibility_reader target)
  vocalith_place_beside(${target} vocalith-accessibility-reader vocalith-accessibility-reader)
endfunction()

# vocalith_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
function(vocalith_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()
