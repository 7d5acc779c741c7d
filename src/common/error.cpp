/*
 * Builds the shared error object and the message texts, with the named errno_message adding the
 * quoted name to the plain one.
 */
#include "common/error.hpp"

#include <cstring>
#include <utility>

#include "common/text.hpp"

namespace trevik::common {

Error::Error(const std::string& message, std::exception_ptr cause, std::string type_name)
    : std::runtime_error(message), type_name_(std::move(type_name)), cause_(std::move(cause)) {}

std::string message_of(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, and rethrowing is how the stored error's type is
  // reached.
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

std::string errno_message(int errno_value) {
  return "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value);
}

std::string errno_message(int errno_value, std::string_view name) {
  return errno_message(errno_value) + ": " + repr(name);
}

}  // namespace trevik::common
