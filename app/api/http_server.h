#pragma once
// Our HTTP/1.1 server on Boost.Beast: serves one shared router on a bound listener, over plain
// TCP or over TLS, with limits on headers, bodies, time and connections, and a graceful
// shutdown that lets requests in progress finish.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/router.h"

namespace vorneth::api {

struct ServerLimits {
    std::size_t max_body_bytes = 1 << 20;     // 413 above
    std::size_t max_header_bytes = 16 << 10;  // 431 above
    // From the connection's start, or from the first byte of a later request, to its last header.
    std::chrono::milliseconds header_timeout{30000};
    // Between two requests on one connection; also bounds reading a body and writing an answer.
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds tls_handshake_timeout{10000};
    // Further clients wait in the listen queue until a connection ends.
    std::size_t max_connections = 256;
    // Open connections one peer address may hold; a further one is closed at once, so a few
    // slow peers cannot fill the server for everyone else.
    std::size_t max_connections_per_peer = 256;
};

// What a server answers: requests carry its reach to the guards, and a Host header outside
// `host_names` (each with the listener's port) gets 421, so that a web page whose own name was
// rebound to our address reaches nothing. The connection's own local address always counts as a
// name. No `host_names`: any Host.
struct ServerAccess {
    Reach reach = Reach::loopback;
    std::optional<std::vector<std::string>> host_names;
};

// Whether `host` (a Host header's value) names `names` or `local`'s address, with `local`'s port;
// a missing port stands for `default_port`. Names compare without case and without a final dot.
bool is_allowed_host(std::string_view host, const std::vector<std::string>& names,
                     const boost::asio::ip::tcp::endpoint& local, std::uint16_t default_port);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    // Starts serving `router` on the bound, listening `acceptor` (over TLS when `tls` is set).
    // `name` heads the server's log lines ("local api"). `on_failure` runs, on the server's
    // strand, when serving ends with an error rather than through `shutdown`.
    static std::shared_ptr<HttpServer> start(boost::asio::any_io_executor executor,
                                             boost::asio::ip::tcp::acceptor acceptor,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::string name, std::shared_ptr<boost::asio::ssl::context> tls = {},
                                             std::function<void()> on_failure = {}, ServerAccess access = {});

    std::uint16_t port() const { return port_; }

    // Stops accepting and closes idle connections at once; a request in progress is answered and
    // its connection then closed. Connections still open after `deadline` are closed. Returns at
    // once; `wait_stopped` waits for the end.
    void shutdown(std::chrono::milliseconds deadline);
    // True once the listener and every connection have ended; false when `timeout` passed first.
    bool wait_stopped(std::chrono::milliseconds timeout);

    // Internals shared with the connections.
    struct Connection;
    HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits,
               std::string name, std::shared_ptr<boost::asio::ssl::context> tls, ServerAccess access);

private:
    enum class CloseWhich { idle, all };

    boost::asio::awaitable<void> accept_loop();
    template <typename Stream, typename... StreamArgs>
    void spawn_session(boost::asio::ip::tcp::socket socket, StreamArgs&... args);
    void close_connections(CloseWhich which);
    void connection_ended(std::list<std::weak_ptr<Connection>>::iterator entry, const boost::asio::ip::address& peer);
    bool stopping() const;

    template <typename Stream>
    friend class Session;

    boost::asio::any_io_executor io_;        // where connections get their strands
    boost::asio::any_io_executor executor_;  // a strand: the listener and the wake-up timer
    std::shared_ptr<const Router> router_;
    ServerLimits limits_;
    ServerAccess access_;
    std::string name_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool stopping_ = false;
    bool accepting_ = true;
    std::list<std::weak_ptr<Connection>> connections_;
    std::map<boost::asio::ip::address, std::size_t> per_peer_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<boost::asio::steady_timer> slot_timer_;  // wakes a full server when a slot frees
};

}  // namespace vorneth::api
