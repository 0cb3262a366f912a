#pragma once

#include <glib-object.h>

#include <memory>

namespace velmora::shell {

// Owns one reference of a GObject.
struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns one reference of a GVariant (sink a floating one before handing it over).
struct GVariantUnref {
    void operator()(GVariant* variant) const noexcept {
        if (variant != nullptr) {
            g_variant_unref(variant);
        }
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace velmora::shell
