/*
 * Serves canned HTTP answers to tests from one background thread. For each connection the thread
 * reads a request, records it, asks the handler for a response, sends that and closes. All of this
 * runs in sequence, so a slow handler or a delay holds up the next client. The test's thread
 * shares the record through a mutex and ends the loop through an atomic flag.
 */
#include "base/tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vorneth::testing {

namespace {

// If the peer closes or fails before the blank line, the request's fields stay as they were. The
// returned text holds only what arrived up to the end of the header loop, not later parts of the
// body.
std::string read_request(int fd, LoopbackRequest& request) {
    std::string data;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Searches all the data so far, as the four bytes may be split between two reads.
        header_end = data.find("\r\n\r\n");
    }
    request.headers = data.substr(0, header_end);
    auto first_space = request.headers.find(' ');
    auto second_space = request.headers.find(' ', first_space + 1);
    request.method = request.headers.substr(0, first_space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    request.target = request.headers.substr(first_space + 1, second_space - first_space - 1);
    std::size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
        auto at = request.headers.find(key);
        if (at != std::string::npos) length = std::strtoul(request.headers.c_str() + at + key.size(), nullptr, 10);
    }
    // The read that completed the headers may already have brought part of the body, so only the
    // rest is awaited.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which is read back after binding for url().
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("loopback server: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // The thread must have ended before the socket closes, since it still polls it. The join takes
    // up to one 50 ms poll plus any request in progress.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<LoopbackRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout lets the loop notice the stop flag when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        LoopbackRequest request;
        read_request(fd, request);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply, so a client that has its answer will find its request in
            // requests(). The lock is released before the handler runs, so the handler may call
            // requests() too.
            requests_.push_back(request);
        }
        LoopbackResponse response = handler_(request);
        if (response.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(response.delay_ms));
        std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", response.status,
                                       response.body.size());
        for (const auto& [k, v] : response.headers) head += fmt::format("{}: {}\r\n", k, v);
        head += "\r\n";
        std::string all = head + response.body;
        ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace vorneth::testing
