/*
 * Accepts TCP connections, with or without TLS, and serves HTTP requests on each until one side
 * closes. The accept loop runs on the server's strand and gives each connection a Session on a
 * strand of its own, which reads a request, checks its Host, passes it to the router and writes
 * the answer. The list of connections, the counts per peer and the stopping flags are shared under
 * one mutex. Stopping takes two calls: shutdown starts it and returns at once, then wait_stopped
 * blocks until the loop and the connections have ended.
 */
#include "app/api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <type_traits>

#include "base/error.h"
#include "base/log.h"

namespace vorneth::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::http";
// Makes awaited operations return their error as the first tuple element instead of throwing, so a
// disconnect is handled as an ordinary result.
constexpr auto kAwaitNoThrow = asio::as_tuple(asio::use_awaitable);
// How often a full server looks for a free connection slot when no wake-up reached it.
constexpr std::chrono::milliseconds kSlotPoll{50};
constexpr std::size_t kReadChunk = 4096;

// The answer to a request the server refuses before routing; nothing for a plain disconnect.
std::optional<http::status> refusal_for(const beast::error_code& error) {
    // The two limits are tested before the category, because they belong to it too and would
    // otherwise come out as 400.
    if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (error == http::error::body_limit) return http::status::payload_too_large;
    // What remains of the HTTP category is a malformed message. End of stream and a partial
    // message mean the peer left, and time-outs and socket errors have other categories, so none
    // of these gets an answer.
    if (error.category() == http::make_error_code(http::error::bad_method).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        return http::status::bad_request;
    }
    return std::nullopt;
}

// Lower case, without one final dot.
std::string host_name_key(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

// Accepts a Host value when its port is the one the connection came in on and its name is either
// the local address or one of `names`. With local port 8443 and default 443, "box.local:8443" can
// pass, while "box.local" stands for port 443 and is refused.
bool is_allowed_host(std::string_view host, const std::vector<std::string>& names, const tcp::endpoint& local,
                     std::uint16_t default_port) {
    std::string_view name = host;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8443"
    // splits into "[::1]" and "8443". The brackets stay in the name to match the form built for
    // the local address below.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        const auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        has_port = true;
        port_text = host.substr(colon + 1);
    }
    std::uint32_t port = default_port;
    if (has_port) {
        // Five digits reach 99999 at most, which fits 32 bits, so 70000 simply differs from the
        // local port. In 16 bits it would wrap to 4464 and could match.
        if (port_text.empty() || port_text.size() > 5) return false;
        port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    if (port != local.port() || name.empty()) return false;
    const std::string key = host_name_key(name);
    const auto address = local.address();
    const std::string own = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    if (key == own) return true;
    for (const auto& allowed : names) {
        if (key == host_name_key(allowed)) return true;
    }
    return false;
}

// What the server needs of a connection to close it from outside its own coroutine.
struct HttpServer::Connection {
    explicit Connection(asio::any_io_executor executor) : executor(std::move(executor)) {}
    virtual ~Connection() = default;
    virtual void close_socket() = 0;

    asio::any_io_executor executor;  // the connection's strand
    bool idle = false;               // waiting for a request; touched on the strand only
};

// One connection over plain TCP or TLS. Its coroutine works on `this`, so the session must outlive
// run(); the completion handler in spawn_session holds the reference that ensures it.
template <typename Stream>
class Session : public HttpServer::Connection {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // The base is initialised before the members, so the executor is read from the socket before
    // the socket is moved into the stream.
    template <typename... StreamArgs>
    Session(std::shared_ptr<HttpServer> server, tcp::socket socket, StreamArgs&&... args)
        : Connection(socket.get_executor()),
          server_(std::move(server)),
          stream_(beast::tcp_stream(std::move(socket)), std::forward<StreamArgs>(args)...) {}

    // Pending reads and writes then finish with an error, which makes the session's coroutine
    // unwind by itself. Must run on the connection's strand, since sockets are not thread-safe.
    void close_socket() override {
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    asio::awaitable<void> run() {
        if constexpr (kTls) {
            // One deadline for the whole handshake, not for each of its reads and writes. If it
            // passes, the operation fails and the session ends without a TLS goodbye.
            lowest().expires_after(server_->limits_.tls_handshake_timeout);
            auto [error] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwaitNoThrow);
            if (error) co_return;
        }
        bool first = true;
        while (co_await serve_one(first)) first = false;
        co_await close_gracefully();
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Without a list of names any Host passes, even a missing one; with a list, a request lacking
    // the header is refused.
    bool host_allowed(const HttpRequest& message) {
        const auto& names = server_->access_.host_names;
        if (!names) return true;
        const auto host = message.find(http::field::host);
        if (host == message.end()) return false;
        if (!local_) {
            beast::error_code error;
            const auto local = lowest().socket().local_endpoint(error);
            if (error) return false;
            local_ = local;
        }
        return is_allowed_host(host->value(), *names, *local_, kTls ? 443 : 80);
    }

    // Waits for the next request's first bytes: the idle limit runs between requests, the
    // header limit before the first one.
    asio::awaitable<bool> await_request(bool first) {
        // A client may send several requests without waiting, and the previous read may have taken
        // in the start of the next. Waiting for new bytes here would stall on a request that has
        // already arrived.
        if (buffer_.size() > 0) co_return true;
        // The flag and the check together leave no gap for shutdown, which sets stopping_ before
        // it posts the closing to this strand. If the posted closing ran before this line, the
        // check sees stopping_; if it runs later, the coroutine is already suspended in the read
        // with idle set, and the socket is closed.
        idle = true;
        if (server_->stopping()) co_return false;
        const auto& limits = server_->limits_;
        lowest().expires_after(first ? limits.header_timeout : limits.idle_timeout);
        auto [error, read] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kAwaitNoThrow);
        idle = false;
        if (error) co_return false;
        buffer_.commit(read);
        co_return true;
    }

    // Serves one request; false when the connection is to close.
    asio::awaitable<bool> serve_one(bool first) {
        if (!co_await await_request(first)) co_return false;
        const auto& limits = server_->limits_;
        // A parser serves a single message, so each request gets a new one; bytes beyond the
        // message stay in buffer_ for the next round.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        parser.body_limit(limits.max_body_bytes);

        // Restarted once the first bytes are in and not extended by further ones, so a header that
        // trickles in still has to be complete by this deadline.
        lowest().expires_after(limits.header_timeout);
        auto [header_error, header_read] = co_await http::async_read_header(stream_, buffer_, parser, kAwaitNoThrow);
        if (header_error) co_return co_await refuse(header_error);
        // Checked before the body is asked for or read. The connection must close afterwards,
        // because an unread body would be parsed as the next request.
        if (!host_allowed(parser.get())) {
            Response response = empty_response(http::status::misdirected_request);
            response.keep_alive(false);
            co_await send(response, false);
            co_return false;
        }
        // Such a client holds its body back until it is told to go on; without this interim answer
        // both sides would wait. The 11 is HTTP version 1.1.
        if (parser.get()[http::field::expect] == "100-continue") {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            auto [continue_error, written] = co_await http::async_write(stream_, go_on, kAwaitNoThrow);
            if (continue_error) co_return false;
        }
        lowest().expires_after(limits.idle_timeout);
        auto [body_error, body_read] = co_await http::async_read(stream_, buffer_, parser, kAwaitNoThrow);
        if (body_error) co_return co_await refuse(body_error);
        // The handler may run for as long as it needs; send sets a new deadline for the answer.
        lowest().expires_never();

        // The reach tells the guards which kind of listener took the request; the bearer guard
        // accepts the owner token on loopback only.
        Request request{parser.release(), {}, {}, {}, server_->access_.reach};
        // Both values are taken before the router runs, since handlers receive the request as
        // mutable and may change or move its message.
        const bool head = request.message.method() == http::verb::head;
        const bool keep_alive = request.message.keep_alive();
        Response response = co_await server_->router_->handle(request);
        // Asked again after the handler: a request that was in progress when shutdown began is
        // still answered, but its connection is then closed.
        response.keep_alive(keep_alive && !server_->stopping());
        co_return co_await send(response, head) && response.keep_alive();
    }

    // For HEAD the length of the body is announced and only the header is written, as a client
    // would take body bytes for the next response. Returns whether the write succeeded.
    asio::awaitable<bool> send(Response& response, bool head) {
        response.prepare_payload();
        lowest().expires_after(server_->limits_.idle_timeout);
        http::response_serializer<http::string_body> serializer{response};
        if (head) {
            auto [error, written] = co_await http::async_write_header(stream_, serializer, kAwaitNoThrow);
            co_return !error;
        }
        auto [error, written] = co_await http::async_write(stream_, serializer, kAwaitNoThrow);
        co_return !error;
    }

    // Answers what the server refuses itself (oversized, malformed) and closes; a plain
    // disconnect or time-out just closes.
    asio::awaitable<bool> refuse(const beast::error_code& error) {
        if (auto status = refusal_for(error)) {
            Response response = empty_response(*status);
            response.keep_alive(false);
            co_await send(response, false);
        }
        co_return false;
    }

    // Sends the TLS goodbye, then ends the sending side, then closes. The deadline keeps a peer
    // that never answers the goodbye from holding its slot; errors are ignored because the
    // connection is over in either case.
    asio::awaitable<void> close_gracefully() {
        if constexpr (kTls) {
            lowest().expires_after(server_->limits_.tls_handshake_timeout);
            co_await stream_.async_shutdown(kAwaitNoThrow);
        }
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().socket().close(ignored);
    }

    // Keeps the server alive while a session runs. The server holds sessions only weakly, so there
    // is no cycle.
    std::shared_ptr<HttpServer> server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<tcp::endpoint> local_;  // asked of the socket once: a system call every request
};

// Does not make a running server: the acceptor and the port are set by start, which is the way to
// create one.
HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits,
                       std::string name, std::shared_ptr<asio::ssl::context> tls, ServerAccess access)
    : io_(executor),
      executor_(asio::make_strand(executor)),
      router_(std::move(router)),
      limits_(limits),
      access_(std::move(access)),
      name_(std::move(name)),
      tls_(std::move(tls)),
      slot_timer_(std::make_shared<asio::steady_timer>(executor_)) {}

std::shared_ptr<HttpServer> HttpServer::start(asio::any_io_executor executor, tcp::acceptor acceptor,
                                              std::shared_ptr<const Router> router, ServerLimits limits,
                                              std::string name, std::shared_ptr<asio::ssl::context> tls,
                                              std::function<void()> on_failure, ServerAccess access) {
    auto server = std::make_shared<HttpServer>(std::move(executor), std::move(router), limits, std::move(name),
                                               std::move(tls), std::move(access));
    // The listener moves onto the server's strand, where shutdown closes it.
    const auto endpoint = acceptor.local_endpoint();
    server->port_ = endpoint.port();
    // release() leaves the old acceptor without its socket, so the endpoint had to be read before
    // this.
    server->acceptor_ = std::make_shared<tcp::acceptor>(server->executor_, endpoint.protocol(), acceptor.release());
    asio::co_spawn(server->executor_, server->accept_loop(),
                   [server, on_failure = std::move(on_failure)](const std::exception_ptr& error) {
                       {
                           // Runs however the loop ended, so wait_stopped is not left waiting
                           // after a failure.
                           std::lock_guard lock(server->mutex_);
                           server->accepting_ = false;
                           server->ended_.notify_all();
                       }
                       if (!error) return;
                       log::error(kTarget, "{} stopped: {}", server->name_, error_text(error));
                       // Called without the lock, so the callback may itself use the server. An
                       // ordinary shutdown ends the loop without an exception and does not get
                       // here.
                       if (on_failure) on_failure();
                   });
    return server;
}

bool HttpServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Takes a connection only when there is a slot, leaving further ones in the system's queue. No one
// else adds to connections_, so the count cannot grow between the check and the insertion in
// spawn_session.
asio::awaitable<void> HttpServer::accept_loop() {
    for (;;) {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) co_return;
                if (connections_.size() < limits_.max_connections) break;
            }
            slot_timer_->expires_after(kSlotPoll);
            // Expiry and cancellation are treated alike: either way the loop looks again at the
            // stopping flag and the count.
            co_await slot_timer_->async_wait(kAwaitNoThrow);
        }
        // Each connection runs on a strand of its own, where shutdown reaches it too.
        const asio::any_io_executor strand = asio::make_strand(io_);
        auto [error, socket] = co_await acceptor_->async_accept(strand, kAwaitNoThrow);
        // An aborted accept means shutdown closed the listener. The second test catches a
        // connection accepted just as stopping began; it is dropped when its socket goes out of
        // scope.
        if (error == asio::error::operation_aborted || stopping()) co_return;
        if (error) {
            // Out of descriptors or a connection reset before it was taken: wait and go on.
            log::warn(kTarget, "{} accept: {}", name_, error.message());
            slot_timer_->expires_after(kSlotPoll);
            co_await slot_timer_->async_wait(kAwaitNoThrow);
            continue;
        }
        beast::error_code ignored;
        // Small answers leave at once instead of waiting to be combined. A failure costs only some
        // delay, so it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls_) {
            spawn_session<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_);
        } else {
            spawn_session<beast::tcp_stream>(std::move(socket));
        }
    }
}

template <typename Stream, typename... StreamArgs>
void HttpServer::spawn_session(tcp::socket socket, StreamArgs&... args) {
    beast::error_code error;
    // The address without the port is the key, so connections from different ports of one computer
    // count together.
    const auto peer = socket.remote_endpoint(error).address();
    if (error) return;  // gone before it was taken
    auto self = shared_from_this();
    std::list<std::weak_ptr<Connection>>::iterator entry;
    std::shared_ptr<Session<Stream>> session;
    {
        std::lock_guard lock(mutex_);
        // A new address starts at 0. With a limit of 8, the ninth connection finds 8 held and is
        // closed without an answer.
        auto& held = per_peer_[peer];
        if (held >= limits_.max_connections_per_peer) {
            socket.close(error);
            return;
        }
        ++held;
        session = std::make_shared<Session<Stream>>(self, std::move(socket), args...);
        // A list keeps this iterator valid while other connections come and go, so the completion
        // handler can erase exactly its own entry.
        entry = connections_.insert(connections_.end(), session);
    }
    asio::co_spawn(session->executor, session->run(), [self, session, entry, peer](const std::exception_ptr& error) {
        if (error) log::error(kTarget, "{} connection: {}", self->name_, error_text(error));
        self->connection_ended(entry, peer);
    });
}

void HttpServer::connection_ended(std::list<std::weak_ptr<Connection>>::iterator entry, const asio::ip::address& peer) {
    {
        std::lock_guard lock(mutex_);
        connections_.erase(entry);
        // The entry goes when its count falls from 1 to 0, so the map holds only peers that are
        // connected and does not grow with every address seen.
        if (auto held = per_peer_.find(peer); held != per_peer_.end() && --held->second == 0) per_peer_.erase(held);
        ended_.notify_all();
    }
    // A full server waits for this slot.
    asio::post(executor_, [timer = slot_timer_] { timer->cancel(); });
}

// Collects strong references under the lock and posts after releasing it. Each connection's idle
// flag is read in the posted handler, on its own strand, because it may change until then.
// Sessions already destroyed are skipped.
void HttpServer::close_connections(CloseWhich which) {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : connections_) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    for (auto& connection : open) {
        asio::post(connection->executor, [connection, which] {
            if (which == CloseWhich::all || connection->idle) connection->close_socket();
        });
    }
}

// Stops in stages: no new connections, idle ones closed at once, busy ones left to finish their
// request, and whatever is still open at the deadline closed. Later calls return early and cannot
// change the first deadline.
void HttpServer::shutdown(std::chrono::milliseconds deadline) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // The listener and its timer are used on the server's strand, so closing is posted there. The
    // captured pointers keep both alive until it runs.
    asio::post(executor_, [acceptor = acceptor_, timer = slot_timer_] {
        beast::error_code ignored;
        acceptor->close(ignored);
        timer->cancel();
    });
    close_connections(CloseWhich::idle);
    // The handler holds its own timer. Otherwise the timer would be destroyed as this function
    // returns, which cancels the wait and would close the busy connections right away.
    auto last_call = std::make_shared<asio::steady_timer>(executor_, deadline);
    last_call->async_wait(
        [self = shared_from_this(), last_call](const beast::error_code&) { self->close_connections(CloseWhich::all); });
}

// Returns false if the time runs out first. Both conditions are needed, since an empty list alone
// says little while the loop can still add to it. It blocks the calling thread, so it must not be
// one that the server's coroutines need in order to finish.
bool HttpServer::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] { return !accepting_ && connections_.empty(); });
}

}  // namespace vorneth::api
