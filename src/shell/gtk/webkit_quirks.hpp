// WebKitGTK 4.1 still hands script messages over as the deprecated WebKitJavascriptResult
// (the JSCValue form exists only in the 6.0 API); the conversion lives here alone.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace vl::shell::gtk {

// The message as text when the page posted a string; nullopt otherwise.
inline std::optional<std::string> script_message_text(WebKitJavascriptResult* result) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace vl::shell::gtk
