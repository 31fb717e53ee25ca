# In-process HTTP/1.1 server (Boost.Beast) that records requests and answers from a script.
add_library(vl_mock_http STATIC ${CMAKE_CURRENT_LIST_DIR}/mock_http_server.cpp)
target_include_directories(vl_mock_http PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vl_mock_http PUBLIC Boost::headers fmt::fmt Threads::Threads)
