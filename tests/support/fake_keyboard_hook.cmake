# Header-only fake keyboard hook and virtual-clock hook scheduler
# (tests/support/fake_keyboard_hook.hpp); the scheduler's interface comes from vl_hotkey.
add_library(vl_fake_keyboard_hook INTERFACE)
target_include_directories(vl_fake_keyboard_hook INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
