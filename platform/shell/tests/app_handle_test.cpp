// A handle going away tears its managed states down while it is still whole: their threads may
// emit through it to the last moment.
#include "platform/shell/app_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorneth::platform {
namespace {

class EmitsOnTeardown {
public:
    explicit EmitsOnTeardown(AppHandle& app) : app_(app) {}
    EmitsOnTeardown(const EmitsOnTeardown&) = delete;
    EmitsOnTeardown& operator=(const EmitsOnTeardown&) = delete;
    ~EmitsOnTeardown() { app_.emit("state:gone", "{}"); }

private:
    AppHandle& app_;
};

TEST(AppHandle, ManagedStateMayEmitWhileTheHandleGoesAway) {
    std::vector<std::string> heard;
    {
        HeadlessAppHandle app;
        app.listen([&](std::string_view event, const std::string&) { heard.emplace_back(event); });
        app.manage(std::make_shared<EmitsOnTeardown>(app));
    }
    EXPECT_EQ(heard, std::vector<std::string>{"state:gone"});
}

}  // namespace
}  // namespace vorneth::platform
