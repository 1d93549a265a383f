#pragma once
// Network namespaces the LAN tests make themselves (as root), so that the LAN server, its mDNS
// advertisement and the peers that find it only ever meet addresses of those namespaces. A
// thread's namespace passes to the threads and child processes it starts afterwards, so the
// move happens before the test starts the runtime or any peer.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/tests/support/temp_dir.h"

namespace vorneth::api::testing {

inline int run_quietly(const std::vector<std::string>& argv) {
    std::string ignored;
    return vorneth::testing::run_program(argv, &ignored);
}

// Moves the calling thread into a fresh network namespace with only loopback, once per process.
// Nothing when it worked, else why not.
inline std::optional<std::string> enter_private_network() {
    static const std::optional<std::string> outcome = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("cannot make a network namespace: ") + std::strerror(errno);
        if (run_quietly({"ip", "link", "set", "lo", "up"}) != 0) return std::string("cannot bring loopback up");
        return std::nullopt;
    }();
    return outcome;
}

// Two namespaces joined by a veth pair: the calling thread moves into the first ("a", address
// 10.213.0.1/24); programs run in the second ("b", 10.213.0.2/24) through `in_b`. Both go when
// the pair is destroyed.
class NamespacePair {
public:
    static constexpr const char* kAddressA = "10.213.0.1";
    static constexpr const char* kAddressB = "10.213.0.2";

    NamespacePair() {
        const std::string id = std::to_string(::getpid());
        a_ = "vla" + id;
        b_ = "vlb" + id;
        if (run_quietly({"ip", "netns", "add", a_}) != 0 || run_quietly({"ip", "netns", "add", b_}) != 0) {
            failure_ = "cannot make network namespaces (root and ip netns are needed)";
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", a_, "netns", a_, "type", "veth", "peer", "name", b_, "netns", b_},
            {"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", a_},
            {"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", b_},
            {"ip", "-n", a_, "link", "set", a_, "up"},
            {"ip", "-n", b_, "link", "set", b_, "up"},
            {"ip", "-n", a_, "link", "set", "lo", "up"},
            {"ip", "-n", b_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            if (run_quietly(step) != 0) {
                failure_ = "cannot set up the veth pair: " + step[3];
                return;
            }
        }
        const int fd = ::open(("/var/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            failure_ = std::string("cannot enter the namespace: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }

    ~NamespacePair() {
        run_quietly({"ip", "netns", "del", a_});
        run_quietly({"ip", "netns", "del", b_});
    }

    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Nothing when the pair is ready, else why not.
    const std::optional<std::string>& failure() const { return failure_; }

    // `argv` run inside namespace "b".
    std::vector<std::string> in_b(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", b_});
        return argv;
    }

private:
    std::string a_;
    std::string b_;
    std::optional<std::string> failure_;
};

}  // namespace vorneth::api::testing
