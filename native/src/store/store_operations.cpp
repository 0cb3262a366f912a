/*
 * Translates a named operation with JSON arguments into one registry call and turns the result
 * into a JSON reply or an error text. Operations that take a path are handled first, then those
 * that need only a handle, and last those that also need a key. Arguments are checked before the
 * registry is called, so a malformed request changes no store.
 */
#include "velmora/store/store_operations.h"

#include <limits>

namespace velmora::store {

namespace {

using Reply = std::expected<Json, std::string>;

// Being no template, this overload wins for operations without a value, and their success becomes
// JSON null.
Reply from(const std::expected<void, std::string>& done) {
    if (!done) {
        return std::unexpected(done.error());
    }
    return Json(nullptr);
}

template <class T>
Reply from(std::expected<T, std::string> result) {
    if (!result.has_value()) {
        return std::unexpected(result.error());
    }
    // The Json constructor shapes the reply: a handle becomes a number, a vector an array, and a
    // pair a two-element array.
    return Json(std::move(result).value());
}

// The pointer refers into args and is valid only as long as args is. Null means the member is
// absent; a member holding JSON null still gives a pointer.
const Json* argument(const Json& args, const char* name) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto found = args.find(name);
    return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const Json& args, const char* name) {
    const Json* value = argument(args, name);
    return value != nullptr && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// Accepts 0 to 4294967295. -1 fails the signed test, 4294967296 the upper bound, and 1.0 is
// refused because it is not an integer type.
std::optional<ResourceId> rid_argument(const Json& args) {
    const Json* value = argument(args, "rid");
    // A number parsed from the page is unsigned; one built in C++ may be signed.
    if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() < 0 ||
        value->get<std::uint64_t>() > std::numeric_limits<ResourceId>::max()) {
        return std::nullopt;
    }
    return value->get<ResourceId>();
}

Reply missing(const char* name) {
    return std::unexpected(std::string("Missing or invalid store argument ") + name);
}

}  // namespace

std::expected<Json, std::string> run_store_operation(StoreRegistry& registry, std::string_view operation,
                                                     const Json& args) {
    if (operation == "load" || operation == "get_store") {
        const auto path = text_argument(args, "path");
        if (!path) {
            return missing("path");
        }
        if (operation == "get_store") {
            const auto id = registry.find(*path);
            return id ? Json(*id) : Json(nullptr);
        }
        const Json* options = argument(args, "options");
        auto parsed = LoadOptions::from_json(options != nullptr ? *options : Json(nullptr));
        if (!parsed.has_value()) {
            return std::unexpected(parsed.error());
        }
        return from(registry.load(*path, parsed.value()));
    }

    // The handle is checked before the operation's name, so an unknown operation without a valid
    // rid gets the rid error.
    const auto id = rid_argument(args);
    if (!id) {
        return missing("rid");
    }
    if (operation == "keys") {
        return from(registry.keys(*id));
    }
    if (operation == "values") {
        return from(registry.values(*id));
    }
    if (operation == "entries") {
        return from(registry.entries(*id));
    }
    if (operation == "length") {
        return from(registry.length(*id));
    }
    if (operation == "clear") {
        return from(registry.clear(*id));
    }
    if (operation == "reset") {
        return from(registry.reset(*id));
    }
    if (operation == "reload") {
        return from(registry.reload(*id));
    }
    if (operation == "close") {
        return from(registry.close(*id));
    }
    if (operation == "save") {
        return from(registry.save(*id));
    }

    // Rejecting unknown names before reading the key gives them their own error, and leaves "has"
    // as the only case for the final return.
    if (operation != "get" && operation != "set" && operation != "delete" && operation != "has") {
        return std::unexpected("Unknown store operation " + std::string(operation));
    }
    const auto key = text_argument(args, "key");
    if (!key) {
        return missing("key");
    }
    if (operation == "get") {
        auto value = registry.get(*id, *key);
        if (!value.has_value()) {
            return std::unexpected(value.error());
        }
        const auto& found = value.value();
        // "exists" separates the two nulls: an absent key gives value null with exists false, a
        // stored null gives value null with exists true.
        return Json{{"value", found.value_or(nullptr)}, {"exists", found.has_value()}};
    }
    if (operation == "set") {
        // Only an absent member is refused here; an explicit null is a value and is passed on to
        // be set.
        const Json* value = argument(args, "value");
        if (value == nullptr) {
            return missing("value");
        }
        return from(registry.set(*id, *key, *value));
    }
    if (operation == "delete") {
        return from(registry.remove(*id, *key));
    }
    return from(registry.has(*id, *key));
}

}  // namespace velmora::store
