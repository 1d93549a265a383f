#pragma once
// An embedded mDNS responder (avahi-core, no daemon) that advertises one DNS-SD service from a
// thread of its own ("mdns"): it probes and announces the host name and the service, answers
// queries, renames itself on conflicts and follows the network interfaces. Record lifetimes are
// avahi's defaults, those RFC 6762 recommends: 120 s for the host and service records, 4500 s
// for the pointer and TXT records.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorneth::api {

struct MdnsService {
    std::string type;       // "_name._tcp", without the domain
    std::string instance;   // the instance name shown to browsers
    std::string host_name;  // a single label; the responder publishes it in ".local"
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "key=value", in this order
};

class MdnsResponder {
public:
    // Opens the responder's sockets and starts its thread, which registers `service` once the host
    // name is established. Throws Error with the responder's message when the service description
    // is invalid or the responder cannot start.
    static std::shared_ptr<MdnsResponder> start(MdnsService service);

    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Withdraws the service (goodbye packets) and then ends the thread; both happen on the
    // responder's thread, in that order. Returns at once; later calls do nothing.
    void shut_down();
    // True once the thread has ended; false when `timeout` passed first.
    bool wait_ended(std::chrono::milliseconds timeout);

    struct Avahi;

private:
    MdnsResponder();
    void run();

    std::unique_ptr<Avahi> avahi_;  // touched by the responder's thread only, once it runs
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    bool shut_down_requested_ = false;
    bool polling_ = true;  // false once the thread let go of avahi
    bool ended_ = false;
};

}  // namespace vorneth::api
