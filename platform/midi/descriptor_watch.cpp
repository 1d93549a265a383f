/*
 * Sleeps in poll() on a thread of its own until a descriptor is ready, then lets a handler decide
 * whether to go on. FileWatch builds on that with an inotify descriptor: each wake-up drains the
 * events and looks for the file again, and finding it ends the watch, which runs the caller's
 * callback. Destruction wakes the thread through an eventfd and joins it before descriptors are
 * closed.
 */
#include "platform/midi/descriptor_watch.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/log.h"

namespace vorneth::platform::midi {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::midi";

}  // namespace

DescriptorWatch::DescriptorWatch(std::vector<pollfd> fds, Handler handler, std::function<void()> ended)
    : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fds_(std::move(fds)),
      handler_(std::move(handler)),
      ended_(std::move(ended)) {
    if (stop_ < 0) throw Error(fmt::format("no wake-up for the watch: {}", std::strerror(errno)));
    // The wake-up goes first because run() tests index 0 for it; the caller's descriptors follow
    // from index 1.
    fds_.insert(fds_.begin(), pollfd{stop_, POLLIN, 0});
    try {
        thread_ = spawn_thread("midi-ports", [this] { run(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the eventfd is closed here.
        close(stop_);
        throw;
    }
}

DescriptorWatch::~DescriptorWatch() {
    // An eventfd takes writes of eight bytes. run() never reads the value back, so the stop stays
    // visible even if the thread is busy in the handler now.
    const std::uint64_t one = 1;
    // One write cannot overflow the eventfd's counter; only a broken descriptor fails here.
    if (write(stop_, &one, sizeof one) != sizeof one)
        log::error(kTarget, "midi: watch not told to stop: {}", std::strerror(errno));
    thread_.join();
    close(stop_);
}

void DescriptorWatch::run() {
    for (;;) {
        if (poll(fds_.data(), fds_.size(), -1) < 0) {
            if (errno == EINTR) continue;
            log::warn(kTarget, "midi: watch ended: {}", std::strerror(errno));
            break;
        }
        // Tested before the handler, so a stop that arrives together with other events calls
        // neither the handler nor `ended_`.
        if (fds_[0].revents) return;
        if (handler_() == Next::end) break;
    }
    // Cleared before the call, so whoever reacts to `ended_` already sees running() as false.
    running_.store(false);
    ended_();
}

std::unique_ptr<FileWatch> FileWatch::start(std::filesystem::path folder, std::string name,
                                            std::function<void()> appeared) {
    std::error_code unreadable;
    if (std::filesystem::exists(folder / name, unreadable)) return nullptr;
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) {
        log::warn(kTarget, "midi: cannot watch {}: {}", folder.string(), std::strerror(errno));
        return nullptr;
    }
    // From here the object owns the descriptor, and each early return below closes it.
    std::unique_ptr<FileWatch> watch(new FileWatch(inotify, std::move(folder), std::move(name)));
    if (inotify_add_watch(inotify, watch->folder_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        log::warn(kTarget, "midi: cannot watch {}: {}", watch->folder_.parent_path().string(), std::strerror(errno));
        return nullptr;
    }
    // Also catches a file made between the check above and the watches.
    if (watch->present()) return nullptr;
    try {
        watch->watch_ = std::make_unique<DescriptorWatch>(
            std::vector<pollfd>{{inotify, POLLIN, 0}}, [self = watch.get()] { return self->on_events(); },
            std::move(appeared));
    } catch (const std::exception& error) {
        log::warn(kTarget, "midi: cannot watch {}: {}", watch->folder_.string(), error_text(error));
        return nullptr;
    }
    return watch;
}

FileWatch::FileWatch(int inotify, std::filesystem::path folder, std::string name)
    : inotify_(inotify), folder_(std::move(folder)), name_(std::move(name)) {}

FileWatch::~FileWatch() {
    // Joins the thread first, since on_events() reads from the descriptor closed next.
    watch_.reset();
    close(inotify_);
}

DescriptorWatch::Next FileWatch::on_events() {
    // What the events name does not matter: the folder and the file are looked for again.
    alignas(inotify_event) std::array<char, 4096> events;
    // The descriptor does not block, so this stops once the queue is empty; events left in it
    // would wake poll() again at once.
    while (read(inotify_, events.data(), events.size()) > 0) {
    }
    return present() ? DescriptorWatch::Next::end : DescriptorWatch::Next::wait;
}

bool FileWatch::present() {
    // Watching comes before looking: a file created in between is either found below or raises an
    // event.
    if (!folder_watched_) folder_watched_ = inotify_add_watch(inotify_, folder_.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    std::error_code unreadable;  // a folder that cannot be read holds no file we could open
    return std::filesystem::exists(folder_ / name_, unreadable);
}

}  // namespace vorneth::platform::midi
