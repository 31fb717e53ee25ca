// Looks at the Secret Service directly, to check what the credential store left there.
#pragma once

#include <libsecret/secret.h>

#include <string>

namespace vl::platform::test {

// Items carrying the attribute target=`target`, locked ones included; -1 on an error.
inline int secret_items_under(const std::string& target) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_error_free(error);
    return -1;
  }
  int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

}  // namespace vl::platform::test
