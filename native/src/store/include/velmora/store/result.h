#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora::store {

// A value or the text of the failure that prevented it. Failures are values here, never exceptions.
template <class T>
class Result {
  public:
    [[nodiscard]] static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    [[nodiscard]] static Result failure(std::string error) {
        return Result(std::in_place_index<1>, std::move(error));
    }

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    // Only valid when ok().
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    // Only valid when !ok().
    [[nodiscard]] const std::string& error() const { return std::get<1>(state_); }

  private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& value) : state_(index, std::forward<V>(value)) {}

    std::variant<T, std::string> state_;
};

}  // namespace velmora::store
