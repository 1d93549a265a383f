/*
 * Builds chains of nested exceptions and flattens them into one line, outermost first. An OS
 * failure becomes the innermost cause, giving texts such as "write a.txt: Permission denied (os
 * error 13)".
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cstring>

namespace vorneth {

namespace {

// Recurses until an exception has nothing nested; a cause not derived from std::exception ends the
// chain.
void append_causes(const std::exception& e, std::string& out) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        out += ": ";
        out += cause.what();
        append_causes(cause, out);
    } catch (...) {
        out += ": unknown error";
    }
}

}  // namespace

std::string error_text(const std::exception& e) {
    std::string out = e.what();
    append_causes(e, out);
    return out;
}

std::string error_text(const std::exception_ptr& e) {
    try {
        // The pointer must not be null.
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return error_text(caught);
    } catch (...) {
        return "unknown error";
    }
}

// Call this inside a catch block: otherwise nothing is nested, and append_causes would end the
// program on rethrowing it.
void throw_with_context(std::string message) { std::throw_with_nested(Error(std::move(message))); }

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU form returns the text, which need not be in `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

void throw_os_error(std::string what, int errnum) {
    try {
        // Thrown only to become the current exception, which throw_with_context then nests.
        throw Error(os_error_text(errnum));
    } catch (...) {
        throw_with_context(std::move(what));
    }
}

}  // namespace vorneth
