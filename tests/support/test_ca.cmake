# vl_test_ca: a certificate authority and a server certificate made at test time.
add_library(vl_test_ca STATIC ${CMAKE_CURRENT_LIST_DIR}/test_ca.cpp)
target_include_directories(vl_test_ca PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vl_test_ca PUBLIC OpenSSL::Crypto)
