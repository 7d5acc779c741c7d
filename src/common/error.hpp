// Error base shared by every library: a message, the error's type name and an
// optional cause (the error it was raised from).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trevik::common {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr,
                 std::string type_name = "Error");

  // Name of the concrete error type ("SymbolNotFoundError", ...).
  const std::string& type_name() const noexcept { return type_name_; }
  // The error this one was raised from, or null.
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::string type_name_;
  std::exception_ptr cause_;
};

// Message text of any exception_ptr (what() of a std::exception, else "").
std::string message_of(const std::exception_ptr& error);

// The one text of an OS error: "[Errno 24] Too many open files", and about a
// named file "[Errno 2] No such file or directory: 'name'".
std::string errno_message(int errno_value);
std::string errno_message(int errno_value, std::string_view name);

// Declares `class NAME : public BASE` whose type_name() is "NAME", with the
// constructor (message, cause = nullptr).
#define TREVIK_DEFINE_ERROR(NAME, BASE)                                               \
  class NAME : public BASE {                                                          \
   public:                                                                            \
    explicit NAME(const std::string& message, std::exception_ptr cause = nullptr)     \
        : BASE(message, cause, #NAME) {}                                              \
                                                                                      \
   protected:                                                                         \
    NAME(const std::string& message, std::exception_ptr cause, std::string type_name) \
        : BASE(message, cause, std::move(type_name)) {}                               \
  }

// Python's ValueError family, for code whose contract names a value error.
TREVIK_DEFINE_ERROR(ValueError, Error);
// Raised by strict UTF-8 decoding; what() is the decoder's fixed error text,
// e.g. "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
TREVIK_DEFINE_ERROR(UnicodeDecodeError, ValueError);
// I/O failures (open/read/write) with errno text.
TREVIK_DEFINE_ERROR(OSError, Error);

}  // namespace trevik::common
