// A value or a user-facing error text. Fallible operations return this
// instead of throwing; the text is what the interface shows or maps.
#pragma once

#include <optional>
#include <string>
#include <utility>

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result fail(std::string text) { return Result(Error{std::move(text)}); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    struct Error { std::string text; };
    explicit Result(Error e) : error_(std::move(e.text)) {}
    std::optional<T> value_;
    std::string error_;
};
