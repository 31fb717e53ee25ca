# Header-only fakes of the platform interfaces (tests/support/fake_platform.hpp). Needs only
# the interface headers in src/platform, so it works whichever areas are built.
add_library(vl_fake_platform INTERFACE)
target_include_directories(vl_fake_platform INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
