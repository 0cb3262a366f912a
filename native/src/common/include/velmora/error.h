#pragma once

#include <string>
#include <system_error>

namespace velmora {

// Why an operation failed, for the failures whose callers need more than words. Results are
// std::expected<T, E> throughout the core: E is a std::string where the failure is only ever passed on as
// words, and this Error where a caller must also tell kinds of failure apart or keep the lower layer's
// account beside the description (a transfer, a process start).
struct Error {
    // The kind, for callers to compare: a system error (std::system_category) or one of a library's own
    // kinds (net::FailureKind). Empty when the failure has none, e.g. a request refused before the system
    // was asked.
    std::error_code code;
    // The complete description a caller passes on to the player or the page.
    std::string text;
    // The lower layer's own words (libcurl's, ...), for diagnostics only; never part of `text`.
    std::string cause;

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace velmora
