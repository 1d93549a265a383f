/*
 * Hands files and web links to the desktop's default program through GIO, and turns failures into
 * Error.
 */
#include "platform/opener/opener.h"

#include <gio/gio.h>

#include "base/error.h"

namespace vorneth::platform {
namespace {

void launch(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return;
    // GIO may fail without an error set; otherwise the text is copied before its owner is freed.
    std::string text = error ? error->message : "no program to open it";
    if (error) g_error_free(error);
    throw Error(text);
}

class OpenerPlugin : public Plugin {
public:
    std::string name() const override { return "opener"; }
};

}  // namespace

void open_path(const std::filesystem::path& path) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "invalid path";
        if (error) g_error_free(error);
        throw Error(text);
    }
    // Frees the string even when launch() throws.
    std::unique_ptr<char, decltype(&g_free)> owned(uri, g_free);
    launch(uri);
}

void open_url(const std::string& url) {
    // The match is case-sensitive, and other schemes such as file: are refused.
    if (!url.starts_with("https://") && !url.starts_with("http://")) throw Error("only web links are opened");
    launch(url.c_str());
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace vorneth::platform
