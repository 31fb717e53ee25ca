# Header-only in-memory clipboard (tests/support/fake_clipboard.hpp).
add_library(vl_fake_clipboard INTERFACE)
target_include_directories(vl_fake_clipboard INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
