#include "base/thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace vorneth {

namespace {

std::mutex hook_mutex;
std::function<void(const FatalInfo&)> fatal_hook;
thread_local std::string thread_name = "main";

struct StartBlock {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(raw));
    thread_name = start->name;
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    try {
        start->body();
    } catch (...) {
        report_fatal(std::current_exception());
    }
    return nullptr;
}

}  // namespace

FatalError::FatalError(std::string message, std::source_location where)
    : info_{std::move(message), fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), thread_name} {
}

void fatal(std::string message, std::source_location where) { throw FatalError(std::move(message), where); }

void set_fatal_hook(std::function<void(const FatalInfo&)> hook) {
    std::lock_guard lock(hook_mutex);
    fatal_hook = std::move(hook);
}

void report_fatal(const std::exception_ptr& error) {
    FatalInfo info;
    try {
        std::rethrow_exception(error);
    } catch (const FatalError& e) {
        info = e.info();
    } catch (...) {
        info = FatalInfo{error_text(std::current_exception()), "", thread_name};
    }
    std::function<void(const FatalInfo&)> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = fatal_hook;
    }
    if (hook) hook(info);
}

struct NamedThread::Handle {
    pthread_t id;
    bool joinable = true;
};

NamedThread::NamedThread() = default;
NamedThread::NamedThread(NamedThread&&) noexcept = default;
NamedThread& NamedThread::operator=(NamedThread&&) noexcept = default;

NamedThread::~NamedThread() {
    if (handle_ && handle_->joinable) pthread_detach(handle_->id);
}

bool NamedThread::joinable() const { return handle_ && handle_->joinable; }

void NamedThread::join() {
    if (!joinable()) return;
    pthread_join(handle_->id, nullptr);
    handle_->joinable = false;
}

NamedThread spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<StartBlock>(StartBlock{name, std::move(body)});
    NamedThread thread;
    thread.handle_ = std::make_unique<NamedThread::Handle>();
    int rc = pthread_create(&thread.handle_->id, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw_os_error(fmt::format("spawn thread {}", name), rc);
    start.release();
    return thread;
}

std::string current_thread_name() { return thread_name; }

}  // namespace vorneth
