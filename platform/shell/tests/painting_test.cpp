#include "platform/shell/painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/tests/support/scoped_environment.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::platform {
namespace {

using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;

constexpr const char* kVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Turns a missing variable into a visible word, so that it can be compared as text and differs
// from an empty value.
std::string variable() {
    const char* value = std::getenv(kVariable);
    return value ? value : "(unset)";
}

TEST(Painting, OnlyAMachineWithoutARenderNodeHasSoftwareGraphicsAndTheUsersChoiceStands) {
    struct Case {
        const char* what;
        std::vector<const char*> nodes;  // files in the DRM folder; {nullptr}: no folder at all
        bool gpu;
        const char* before;  // the variable as the user left it
        const char* after;
    };
    const Case cases[] = {
        {"no DRM folder", {nullptr}, false, nullptr, "1"},
        {"a display card but no render node", {"card0"}, false, nullptr, "1"},
        {"a GPU", {"card0", "renderD128"}, true, nullptr, "(unset)"},
        {"a second GPU only", {"card1", "renderD129"}, true, nullptr, "(unset)"},
        {"the user's GPU painting on a machine without one", {"card0"}, false, "0", "0"},
        {"the user's CPU painting on a machine with a GPU", {"renderD128"}, true, "1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto dri = dir / "dri";
        // A null first entry leaves the folder uncreated, which tests the missing path and not
        // just an empty folder.
        if (c.nodes.front()) {
            std::filesystem::create_directory(dri);
            for (const char* node : c.nodes) write_file(dri / node, "");
        }
        ScopedEnvironment environment;
        // Has to come before choose_painting, which keeps a value it finds. A null `before` stands
        // for no variable.
        environment.set(kVariable, c.before);
        EXPECT_EQ(has_render_node(dri), c.gpu);
        EXPECT_EQ(choose_painting(dri), c.gpu ? Graphics::gpu : Graphics::software);
        // The result and the variable can disagree: with only card0 and "0" set, the graphics are
        // software, yet "0" stays.
        EXPECT_EQ(variable(), c.after);
    }
}

}  // namespace
}  // namespace vorneth::platform
