# vl_mock_ws: the scriptable WebSocket server for the streaming recogniser's tests.
add_library(vl_mock_ws STATIC ${CMAKE_CURRENT_LIST_DIR}/mock_ws_server.cpp)
target_include_directories(vl_mock_ws PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vl_mock_ws PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
vocalith_test_code(vl_mock_ws)
