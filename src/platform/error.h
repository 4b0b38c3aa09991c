#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace corvane {

// Error is a value: cheap to copy, immutable, and default-constructed as "no error".
//
// Every error has a message (its whole text) and may keep causes (Wrap, Join) and one typed
// detail (From). Identity is the identity of the node an error was made as: copies of a
// sentinel compare equal under Is, two errors made by separate New calls with the same text
// do not. Callers branch with Is/As, never on the text.
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // message is the whole text of the new error (usually "prefix: " + cause.Message()).
  static Error Wrap(std::string message, Error cause);
  // One error that stands for several causes, each reachable through Is and As.
  static Error Join(std::string message, std::vector<Error> causes);

  // An error carrying a typed detail D. D must be copyable and provide
  // `std::string Message() const` (or, for a detail that has a field named Message,
  // `std::string Error() const`). An optional cause is kept for Is/As.
  template <class D>
  static Error From(D detail, Error cause = {}) {
    std::string message;
    if constexpr (requires(const D& d) { d.Message(); }) {
      message = detail.Message();
    } else {
      message = detail.Error();
    }
    auto holder = std::make_shared<const D>(std::move(detail));
    return Make(std::move(message),
                cause ? std::vector<Error>{std::move(cause)} : std::vector<Error>{},
                std::type_index(typeid(D)), std::move(holder));
  }

  explicit operator bool() const { return node_ != nullptr; }
  // The whole text; empty for "no error".
  const std::string& Message() const;
  // Direct causes (empty for a leaf).
  const std::vector<Error>& Causes() const;

  friend bool Is(const Error& err, const Error& target);
  template <class D>
  friend const D* As(const Error& err);

 private:
  struct Node {
    std::string Message;
    std::vector<Error> Causes;
    std::type_index DetailType = std::type_index(typeid(void));
    std::shared_ptr<const void> Detail;
  };

  static Error Make(std::string message, std::vector<Error> causes, std::type_index type,
                    std::shared_ptr<const void> detail);
  const void* FindDetail(std::type_index type) const;

  std::shared_ptr<const Node> node_;
};

// True when target is err itself or any error in its chain of causes (depth first).
bool Is(const Error& err, const Error& target);

// The first detail of type D in err's chain (depth first), or nullptr. The pointer lives as
// long as any copy of err.
template <class D>
const D* As(const Error& err) {
  return static_cast<const D*>(err.FindDetail(std::type_index(typeid(D))));
}

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace corvane
