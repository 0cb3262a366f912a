#pragma once

#include <string>
#include <utility>

namespace velmora {

// What every game command ends with: one line of text that is either a success or an error.
// Failures are values; the page shows error texts and only logs success texts.
class Outcome {
  public:
    [[nodiscard]] static Outcome success(std::string text) { return Outcome(true, std::move(text)); }
    [[nodiscard]] static Outcome failure(std::string text) { return Outcome(false, std::move(text)); }

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& text() const { return text_; }

    friend bool operator==(const Outcome&, const Outcome&) = default;

  private:
    Outcome(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}

    bool ok_;
    std::string text_;
};

}  // namespace velmora
