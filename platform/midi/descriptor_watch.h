#pragma once
// Waiting for the MIDI layer without polling it: a thread that sleeps in poll() on a few
// descriptors and hands each wake-up to a handler, and a watch for a device node to appear.
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.h"

namespace vorneth::platform::midi {

class DescriptorWatch {
public:
    enum class Next { wait, end };
    // Runs on the watch's thread whenever one of the descriptors is ready.
    using Handler = std::function<Next()>;

    // `ended` runs on the watch's thread when the handler ends the watch or poll() fails, not
    // when the watch is stopped. The descriptors stay the caller's and must outlive the watch.
    // Throws Error when the thread or its wake-up cannot be made.
    DescriptorWatch(std::vector<pollfd> fds, Handler handler, std::function<void()> ended);
    // Stops the thread and joins it.
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    // False once the handler ended the watch or poll() failed.
    bool running() const { return running_.load(); }

private:
    void run();

    int stop_;
    std::vector<pollfd> fds_;
    Handler handler_;
    std::function<void()> ended_;
    std::atomic<bool> running_{true};
    NamedThread thread_;
};

// Calls `appeared` once, on a thread of its own, when `name` is created in `folder`; a folder
// that does not exist yet is waited for in its parent. Null when `name` is there already or the
// folders cannot be watched.
class FileWatch {
public:
    static std::unique_ptr<FileWatch> start(std::filesystem::path folder, std::string name,
                                            std::function<void()> appeared);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool running() const { return watch_ && watch_->running(); }

private:
    FileWatch(int inotify, std::filesystem::path folder, std::string name);
    // Watches the folder once it exists; whether the file is there.
    bool present();
    DescriptorWatch::Next on_events();

    int inotify_;
    std::filesystem::path folder_;
    std::string name_;
    bool folder_watched_ = false;
    std::unique_ptr<DescriptorWatch> watch_;  // last: stopped before the descriptor closes
};

}  // namespace vorneth::platform::midi
