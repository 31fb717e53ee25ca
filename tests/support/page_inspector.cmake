# WebKitGTK remote-inspector client: script run in a page of the real program.
add_library(vl_page_inspector STATIC ${CMAKE_CURRENT_LIST_DIR}/page_inspector.cpp)
target_include_directories(vl_page_inspector PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vl_page_inspector PUBLIC Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
vocalith_test_code(vl_page_inspector)
