// Results as values: an operation returns its value or an error, never both.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sbx {

// Carries either a value or an error out of a call. A function returns a plain value or fail(...),
// and the Failure converts into its Result by building that Result's error type from the wrapped
// one. Callers test ok() or the bool conversion before they read either side.
template <class E>
struct Failure {
    E error;
};

// Wraps an error so that it converts into any Result with a compatible error type.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
// Literals choose this overload over the template, so the Failure owns its text instead of holding
// a bare pointer.
inline Failure<std::string> fail(const char* error) {
    return {std::string(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    // Choosing the alternative by index keeps the two apart even when T and E are both
    // std::string.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get throws std::bad_variant_access when the Result holds the error.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : error_(E(std::move(f.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    // E must be default constructible, since a success holds an empty error here.
    E error_{};
    bool failed_ = false;
};

}  // namespace sbx
