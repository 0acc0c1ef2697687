// Errors as values: a chain of texts, a kind that can be matched through wrapping, and the system code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// A kind names a class of failure that callers match on. Kinds are compared by identity, so each is one object:
//   inline constexpr base::ErrorKind kNoToken{"no_token"};
class ErrorKind {
 public:
  constexpr explicit ErrorKind(const char* name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr const char* name() const { return name_; }

 private:
  const char* name_;
};

// The kinds that the base itself produces. System codes map onto them (see SystemKind in syserr.hpp).
namespace errc {
inline constexpr ErrorKind kOther{"other"};
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kDeadline{"deadline exceeded"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kEof{"end of stream"};
inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kExists{"already exists"};
inline constexpr ErrorKind kAccessDenied{"access denied"};
inline constexpr ErrorKind kInvalid{"invalid argument"};
inline constexpr ErrorKind kTooLarge{"too large"};
inline constexpr ErrorKind kUnsupported{"unsupported"};
inline constexpr ErrorKind kBusy{"busy"};
inline constexpr ErrorKind kRefused{"connection refused"};
inline constexpr ErrorKind kReset{"connection reset"};
inline constexpr ErrorKind kUnreachable{"unreachable"};
inline constexpr ErrorKind kProtocol{"protocol error"};
inline constexpr ErrorKind kIo{"input/output error"};
}  // namespace errc

// An error. Copies share one immutable chain, so passing errors around is cheap.
//
// Message() is the whole chain, outermost first, joined by ": " ("запуск ядра: CreateProcess: Отказано в доступе").
// Is(kind) looks at every link: a wrapper may add a kind of its own without hiding the cause's.
// SystemCode() is the first system code in the chain: the Windows error code on both targets (the native target
// maps errno onto it), so classification never depends on the localised text.
class Error {
 public:
  // A new error of the given kind, with no cause.
  explicit Error(std::string text, const ErrorKind& kind = errc::kOther);
  // A new error carrying a system code; the kind is derived from the code unless given.
  static Error System(std::string text, uint32_t code);
  static Error System(std::string text, uint32_t code, const ErrorKind& kind);

  // This error with a prefix naming the step that failed, optionally adding a kind.
  Error Wrap(std::string prefix) const;
  Error Wrap(std::string prefix, const ErrorKind& kind) const;

  std::string Message() const;
  // The innermost text alone, without prefixes.
  const std::string& Text() const;
  bool Is(const ErrorKind& kind) const;
  // The outermost kind other than kOther, or kOther.
  const ErrorKind& Kind() const;
  std::optional<uint32_t> SystemCode() const;
  // The cause that this error wraps; nothing for the innermost.
  std::optional<Error> Cause() const;

  // A new error that carries a record for callers that need more than a kind (a peer's refusal with its code and
  // figures, say). The record is found through any wrapping, by its type.
  template <typename T>  // NOLINTNEXTLINE(performance-unnecessary-value-param): text is moved on
  static Error WithDetail(std::string text, T detail, const ErrorKind& kind = errc::kOther) {
    return withDetail(std::move(text), kind, std::make_shared<const T>(std::move(detail)), &detailTag<T>);
  }
  // The outermost record of type T in the chain, or null.
  template <typename T>
  const T* Detail() const {
    return static_cast<const T*>(findDetail(&detailTag<T>));
  }

 private:
  struct Link;
  template <typename T>
  static constexpr char detailTag = 0;  // one address for each record type
  static Error withDetail(std::string text, const ErrorKind& kind, std::shared_ptr<const void> detail, const void* tag);
  const void* findDetail(const void* tag) const;
  explicit Error(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  std::shared_ptr<const Link> link_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// Shorthands that convert to any Result<T>.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text, const ErrorKind& kind = errc::kOther) {
  return tl::unexpected<Error>(Error(std::move(text), kind));
}
inline tl::unexpected<Error> Wrap(std::string prefix, const Error& cause) {
  return tl::unexpected<Error>(cause.Wrap(std::move(prefix)));
}
inline tl::unexpected<Error> Wrap(std::string prefix, const Error& cause, const ErrorKind& kind) {
  return tl::unexpected<Error>(cause.Wrap(std::move(prefix), kind));
}
inline Status Ok() { return {}; }

}  // namespace base
