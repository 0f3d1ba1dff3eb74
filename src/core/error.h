// Error values that wrap causes and are compared through the wrapping.
//
// An Error renders as one string ("loading host config: no active server
// configured ..."), keeps the error it wraps as its cause, and may carry a
// sentinel identity or a typed payload. Every module boundary returns
// Result<T> = std::expected<T, Error>; only main prints an error.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorl::core {

class Error {
 public:
  /// An empty error; only useful as a placeholder (ok() is false for it too).
  Error() = default;
  explicit Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, {}})) {}
  /// An error with the full message given and `cause` kept for Is/As.
  Error(std::string message, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(message), cause.node_, {}})) {}

  /// A sentinel: an error whose identity (not text) is what callers compare.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  /// An error carrying a typed value, found again with As<T>().
  template <class T>
  static Error Typed(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }
  template <class T>
  static Error Typed(std::string message, T payload, const Error& cause) {
    Error e(std::move(message), cause);
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::string& message() const {
    static const std::string empty;
    return node_ ? node_->message : empty;
  }
  /// The wrapped error, or an empty Error.
  Error cause() const {
    Error c;
    if (node_) c.node_ = std::const_pointer_cast<Node>(node_->cause);
    return c;
  }
  bool empty() const { return node_ == nullptr; }

  /// True when this error or any error it wraps is `sentinel`.
  bool Is(const Error& sentinel) const {
    if (!sentinel.node_) return false;
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (n == sentinel.node_.get()) return true;
    return false;
  }

  /// The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (auto* p = std::any_cast<T>(&n->payload)) return p;
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

/// "context: cause", keeping `cause` for Is/As (Go's fmt.Errorf("ctx: %w")).
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

/// A formatted message that wraps `cause`; the format decides where the
/// cause's text goes (use cause.message() as an argument).
template <class... Args>
Error Errorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

/// A formatted message with no cause.
template <class... Args>
Error NewError(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace vorl::core

// Each expansion names its temporary uniquely, so the macros nest (a
// VORL_TRY inside a lambda given to VORL_CHECK) without shadowing.
#define VORL_CAT_(a, b) a##b
#define VORL_CAT(a, b) VORL_CAT_(a, b)

/// Unwraps a Result or returns its error from the enclosing function:
///   auto cfg = VORL_TRY(config::Load());
#define VORL_TRY(expr) VORL_TRY_(expr, VORL_CAT(_vorl_r, __COUNTER__))
#define VORL_TRY_(expr, r)                                  \
  ({                                                        \
    auto r = (expr);                                        \
    if (!r) return ::std::unexpected(std::move(r).error()); \
    std::move(r).value();                                   \
  })

/// Like VORL_TRY for Status (no value), or when the value is not needed.
#define VORL_CHECK(expr) VORL_CHECK_(expr, VORL_CAT(_vorl_r, __COUNTER__))
#define VORL_CHECK_(expr, r)                                \
  do {                                                      \
    auto r = (expr);                                        \
    if (!r) return ::std::unexpected(std::move(r).error()); \
  } while (0)

/// Like VORL_TRY, wrapping the error with a context first ("context: cause"):
///   auto cfg = VORL_TRY_CTX(config::Load(), "loading config");
#define VORL_TRY_CTX(expr, ctx) VORL_TRY_CTX_(expr, ctx, VORL_CAT(_vorl_r, __COUNTER__))
#define VORL_TRY_CTX_(expr, ctx, r)                                         \
  ({                                                                        \
    auto r = (expr);                                                        \
    if (!r) return ::std::unexpected(::vorl::core::Wrap((ctx), r.error())); \
    std::move(r).value();                                                   \
  })

/// Like VORL_CHECK, wrapping the error with a context first.
#define VORL_CHECK_CTX(expr, ctx) VORL_CHECK_CTX_(expr, ctx, VORL_CAT(_vorl_r, __COUNTER__))
#define VORL_CHECK_CTX_(expr, ctx, r)                                       \
  do {                                                                      \
    auto r = (expr);                                                        \
    if (!r) return ::std::unexpected(::vorl::core::Wrap((ctx), r.error())); \
  } while (0)
