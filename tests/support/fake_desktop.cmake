# Header-only desktop fakes: synthetic input, focus queries, screen (tests/support/fake_desktop.hpp).
add_library(vl_fake_desktop INTERFACE)
target_include_directories(vl_fake_desktop INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
