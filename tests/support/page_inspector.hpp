// Runs script in a page of the real program the way its own page code runs, through
// WebKitGTK's remote inspector: the test starts the program with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> in its environment (the program itself has no
// switch for it), and this client evaluates an expression in the page named by its URL. A
// command invoked so goes through the page's own bridge, exactly as a click would send it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace vl::test {

class PageInspector {
 public:
  // A port nothing listens on now, for the program's inspector.
  static uint16_t free_port();

  // Connects to the page whose address is `page_url` among the targets the program offers on
  // `port`, waiting up to `timeout` for the program to offer it.
  PageInspector(uint16_t port, const std::string& page_url, std::chrono::milliseconds timeout);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // Empty when connected; else why not.
  const std::string& error() const { return error_; }

  // The value of `expression` in the page (a promise is awaited): its JSON value, or the
  // exception or failure as text.
  std::expected<nlohmann::json, std::string> evaluate(const std::string& expression, std::chrono::milliseconds timeout);

  // `window.__VOCALITH_IPC__.invoke(command, args)`: what the command answered, or its
  // error text.
  std::expected<nlohmann::json, std::string> invoke(const std::string& command, const nlohmann::json& args,
                                                    std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace vl::test
