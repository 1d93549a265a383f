/*
 * Keeps at most one mDNS responder in a mutex-guarded slot and answers two questions about this
 * computer: its short name and its outgoing IPv4 address. Advertising builds the service record
 * from the TLS fingerprint and the short name, starts a responder and stores it. Both ways of
 * withdrawing empty the slot first and then shut the responder down without the lock, so a slow
 * goodbye does not block other callers.
 */
#include "app/api/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "app/api/mdns_responder.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/process/process.h"

namespace vorneth::api {

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::discovery";
constexpr std::size_t kFingerprintDigitsInHostName = 12;
constexpr std::uint16_t kProbePort = 80;

// The responder of the advertisement in force: one responder per advertisement.
std::mutex advertisement_mutex;
std::shared_ptr<MdnsResponder> advertisement;  // guarded by advertisement_mutex

// Leaves the slot null, so of two withdrawals at once one gets the responder and the other finds
// nothing to do.
std::shared_ptr<MdnsResponder> take_advertisement() {
    std::lock_guard lock(advertisement_mutex);
    return std::exchange(advertisement, nullptr);
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Closes the socket on every path out.
struct SocketFd {
    int fd;
    ~SocketFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A fingerprint starting "abcdef0123456789" gives "vorneth-abcdef012345.local."; one shorter than
// 12 characters is used whole.
std::string mdns_host_name(std::string_view fingerprint) {
    return "vorneth-" + std::string(fingerprint.substr(0, kFingerprintDigitsInHostName)) + ".local.";
}

void advertise_lan(std::uint16_t port, const TlsIdentity& identity) {
    const std::string name = short_host_name();
    const std::string host = mdns_host_name(identity.fingerprint);
    MdnsService service;
    // The record takes the type without its domain: the last 7 of 20 characters go, leaving
    // "_vorneth._tcp".
    service.type = std::string(kServiceType.substr(0, kServiceType.size() - std::string_view(".local.").size()));
    service.instance = name;
    service.host_name = host.substr(0, host.find('.'));
    service.port = port;
    service.txt = {"fp=" + identity.fingerprint, "v=1", "name=" + name};
    // Started before the lock is taken, so a failure here leaves the slot as it was.
    auto responder = MdnsResponder::start(std::move(service));
    {
        std::lock_guard lock(advertisement_mutex);
        advertisement = std::move(responder);
    }
    log::info(kTarget, "mdns advertising {} on {}", kServiceType, port);
}

void stop_mdns() {
    if (auto withdrawn = take_advertisement()) withdrawn->shut_down();
}

void withdraw_advertisement(std::chrono::milliseconds timeout) {
    auto withdrawn = take_advertisement();
    if (!withdrawn) return;
    withdrawn->shut_down();
    if (!withdrawn->wait_ended(timeout)) log::warn(kTarget, "mdns: the goodbye did not leave in time");
}

std::string short_host_name(const std::filesystem::path& command) {
    try {
        const auto result = platform::run_process(command, {"-s"});
        if (!is_valid_utf8(result.stdout_text)) return std::string(kFallbackHostName);
        std::string name = trimmed(result.stdout_text);
        return name.empty() ? std::string(kFallbackHostName) : name;
    } catch (const std::exception&) {
        return std::string(kFallbackHostName);  // no such command: the computer goes by the program's name
    }
}

std::optional<std::string> local_ipv4(std::string_view probe_target) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kProbePort);
    // inet_pton needs a terminated string, hence the copy. It parses dotted IPv4 only: a host name
    // is not looked up and yields nothing.
    if (::inet_pton(AF_INET, std::string(probe_target).c_str(), &target.sin_addr) != 1) return std::nullopt;
    SocketFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) return std::nullopt;
    // Connecting a datagram socket sends nothing; it only makes the system pick the source address.
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Meaningful only after connect, which bound the socket to the chosen address; before it the
    // answer would be 0.0.0.0.
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace vorneth::api
