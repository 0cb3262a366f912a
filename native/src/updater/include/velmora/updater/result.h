/*
 * Carries either a value or an error string in one variant, whose index alone tells which of the
 * two it holds.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora::updater {

// A value or the error text the page receives as the rejection of its call.
template <class T>
class Result {
  public:
    Result(T value)
        : content_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] static Result failure(std::string error) {
        return Result(std::in_place_index<1>, std::move(error));
    }

    [[nodiscard]] bool ok() const { return content_.index() == 0; }
    // Check ok() first: std::get throws std::bad_variant_access when the other alternative is
    // held.
    [[nodiscard]] const T& value() const& { return std::get<0>(content_); }
    [[nodiscard]] T& value() & { return std::get<0>(content_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(content_)); }
    [[nodiscard]] const std::string& error() const { return std::get<1>(content_); }

  private:
    template <std::size_t I>
    Result(std::in_place_index_t<I> index, auto&& content)
        : content_(index, std::forward<decltype(content)>(content)) {}

    // Reached by index, not by type, so a Result<std::string> can still tell its value from its
    // error.
    std::variant<T, std::string> content_;
};

}  // namespace velmora::updater
