// base/error.hpp: errors as values. Every fallible operation returns a Result;
// nothing in the pipeline throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace base {

class Error {
 public:
  enum class Kind {
    kFailed,      // any failure not told apart below
    kNoRows,      // a single-row query found no row
    kConversion,  // a value could not be read as the requested type (NULL included)
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kFailed, unsigned code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  // The server's or client library's error number, 0 when none.
  unsigned code() const { return code_; }
  bool Is(Kind k) const { return kind_ == k; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // "context: message", keeping kind and code, with this error as the cause.
  Error Wrap(std::string_view context) const {
    Error e(fmt::format("{}: {}", context, message_), kind_, code_);
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kFailed;
  unsigned code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message, Error::Kind kind = Error::Kind::kFailed) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace base

// Formats an error as its message, so "{}" prints what "%v" would.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
