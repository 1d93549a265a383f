#pragma once
// The one error model: an `Error` carries a message; its causes are nested exceptions
// (std::throw_with_nested), nearest first. `error_text` joins them all with ": ".
#include <exception>
#include <stdexcept>
#include <string>

namespace vorneth {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Message of `e` followed by ": " and the message of each nested cause, nearest outward.
std::string error_text(const std::exception& e);
// The same for an exception_ptr (non-std exceptions read as "unknown error").
std::string error_text(const std::exception_ptr& e);

// Call inside a catch block: throws `Error(message)` with the exception being handled as its cause.
[[noreturn]] void throw_with_context(std::string message);

// "<strerror> (os error N)", the text of an operating-system error number.
std::string os_error_text(int errnum);
// Error("<what>") caused by the current errno's text.
[[noreturn]] void throw_os_error(std::string what, int errnum);

}  // namespace vorneth
