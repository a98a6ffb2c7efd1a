// The result of a step that can fail: its value, or why it failed.
//
// Inside the program every "it failed, and why" travels as a Failure: the
// message for the user, and whether the step failed for want of memory (a
// run stops then, where a bad input only costs that input). The error records
// of core/error_record.h keep the behaviour of the operations that report
// through them; a Failure is turned into such a record once, where a layer
// hands its result to one of those operations' callers.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace harvo {

struct Failure {
    std::string message;
    bool memory = false;  // for want of memory, not for what the input holds

    static Failure of_memory(std::string message) { return {std::move(message), true}; }
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure failure) : v_(std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Only when !ok().
    const Failure& failure() const { return std::get<1>(v_); }

  private:
    std::variant<T, Failure> v_;
};

// A step that gives nothing but whether it failed.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Only when !ok().
    const Failure& failure() const { return failure_; }

  private:
    Failure failure_;
    bool ok_ = true;
};

using Outcome = Result<void>;

}  // namespace harvo
