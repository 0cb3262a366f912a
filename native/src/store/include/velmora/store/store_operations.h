#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmora/store/store_registry.h"

namespace velmora::store {

// Runs one store operation as the page's bridge names it, with its arguments as one JSON object,
// and gives the JSON reply (or the error text the page's promise is rejected with). Blocking.
//
//   operation   arguments                  reply
//   "load"      path, options (optional)   handle
//   "get_store" path                       handle, or null when that store is not open
//   "get"       rid, key                   {"value": value or null, "exists": bool}
//   "set"       rid, key, value            null
//   "delete"    rid, key                   whether the key was present
//   "has"       rid, key                   bool
//   "keys" / "values" / "entries"  rid     array (entries: [key, value] pairs)
//   "length"    rid                        number
//   "clear" / "reset" / "reload" / "close" / "save"   rid   null
[[nodiscard]] std::expected<Json, std::string> run_store_operation(StoreRegistry& registry,
                                                                   std::string_view operation,
                                                                   const Json& args);

}  // namespace velmora::store
