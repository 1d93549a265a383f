/*
 * Fills and formats UUIDs through libuuid; the simple form is the hyphenated one with its hyphens
 * erased.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace vorneth {

Uuid Uuid::random_v4() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes_.data());
    return uuid;
}

std::string Uuid::hyphenated() const {
    // 36 characters and the terminating NUL.
    char text[37];
    uuid_unparse_lower(bytes_.data(), text);
    return text;
}

std::string Uuid::simple() const {
    std::string text = hyphenated();
    std::erase(text, '-');
    return text;
}

}  // namespace vorneth
