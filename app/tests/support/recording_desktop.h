#pragma once
// A desktop whose default program for folders and web links only writes down what it is asked to
// open, so a test sees what the program opens without starting a file manager or a browser. GIO
// reads these settings once per process: make the desktop before the first open.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/support/scoped_environment.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::testing {

class RecordingDesktop {
public:
    // Points XDG_DATA_HOME and XDG_CONFIG_HOME here; the program's own folders follow them.
    RecordingDesktop() {
        const auto applications = dir_ / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(dir_ / "config");
        write_file(applications / "vorneth-test-opener.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                   "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> \"$0\"' " +
                       opened_file().string() +
                       " %u\n"
                       "MimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n");
        write_file(dir_ / "config" / "mimeapps.list",
                   "[Default Applications]\ninode/directory=vorneth-test-opener.desktop\n"
                   "x-scheme-handler/http=vorneth-test-opener.desktop\n"
                   "x-scheme-handler/https=vorneth-test-opener.desktop\n");
        environment_.set("XDG_DATA_HOME", (dir_ / "data").c_str());
        environment_.set("XDG_CONFIG_HOME", (dir_ / "config").c_str());
        environment_.set("XDG_DATA_DIRS", (dir_ / "nothing").c_str());
    }

    std::filesystem::path data_home() const { return dir_ / "data"; }

    // What was opened so far, one entry per open, waiting up to 5 s for `count` of them (the
    // recorder runs as a process of its own).
    std::vector<std::string> opened(std::size_t count = 1) const {
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 500; ++attempt) {
            lines = read_lines();
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

private:
    std::filesystem::path opened_file() const { return dir_ / "opened.txt"; }
    std::vector<std::string> read_lines() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(opened_file())) return lines;
        const std::string text = read_file(opened_file());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    TempDir dir_;
    ScopedEnvironment environment_;
};

}  // namespace vorneth::testing
