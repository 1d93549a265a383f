#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vorneth {
namespace {

TEST(Uuid, RandomVersion4InBothTextForms) {
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid uuid = Uuid::random_v4();
        std::string text = uuid.hyphenated();
        EXPECT_TRUE(std::regex_match(text, hyphenated)) << text;
        std::string simple = uuid.simple();
        EXPECT_EQ(simple.size(), 32u);
        text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
        EXPECT_EQ(simple, text);
        seen.insert(simple);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vorneth
