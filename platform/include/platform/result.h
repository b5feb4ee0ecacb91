#pragma once

#include <expected>
#include <utility>

#include "platform/error.h"

namespace platform {

// Every fallible operation returns a Result: the value, or the error value.
template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status ok() { return {}; }

}  // namespace platform

// Evaluates an expression giving a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (GNU statement expression).
#define KESTRO_TRY(expr)                                                                     \
  ({                                                                                         \
    auto&& kestro_try_result_ = (expr);                                                      \
    if (!kestro_try_result_) return ::platform::fail(std::move(kestro_try_result_).error()); \
    std::move(kestro_try_result_).value();                                                   \
  })

// As KESTRO_TRY, for a Status (no value).
#define KESTRO_CHECK(expr)                                                                       \
  do {                                                                                           \
    auto&& kestro_check_result_ = (expr);                                                        \
    if (!kestro_check_result_) return ::platform::fail(std::move(kestro_check_result_).error()); \
  } while (0)
