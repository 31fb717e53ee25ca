# Header-only recording fake of the shell's AppHandle (tests/support/fake_app_handle.hpp).
add_library(vl_fake_app_handle INTERFACE)
target_include_directories(vl_fake_app_handle INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
