// The floor under the program's start-up: a bare GTK window with a WebKit view that loads a
// one-line page and is shown when the load finishes, as the program's main window is. It writes
// the same "main window shown" log line where bench/startup.sh looks for it, so that the script
// measures both alike (`bench/startup.sh build/release/app/vorneth build/release/bench/webview_floor`).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path log_file() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path dir = std::filesystem::path(state ? state : "/tmp") / "app.vorneth.desktop" / "logs";
    std::filesystem::create_directories(dir);
    return dir / "floor.log";
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    gtk_widget_show_all(GTK_WIDGET(window));
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = micros / 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::ofstream(log_file(), std::ios::app)
        << stamp << '.' << std::to_string(1000000 + micros % 1000000).substr(1) << "Z DEBUG floor: main window shown\n";
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>floor</p>", "about:blank");
    gtk_main();
    return 0;
}
