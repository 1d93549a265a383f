#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "app/api/http_server.h"
#include "app/api/identity.h"
#include "app/api/tests/api_fixture.h"
#include "app/runtime/runtime.h"

namespace vorneth::api::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Response text_response(std::string body) {
    Response response{http::status::ok, 11};
    response.body() = std::move(body);
    return response;
}

// A blocking client connection to the server under test.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Everything that arrives within `timeout`, stopping early at the end of the connection;
    // `closed` tells whether the server closed it.
    std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (closed) *closed = false;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return received;
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return received;
            char buffer[4096];
            boost::system::error_code error;
            const std::size_t n = socket_.read_some(asio::buffer(buffer), error);
            if (error) {
                if (closed) *closed = true;
                return received;
            }
            received.append(buffer, n);
            // One whole answer with its body read: stop here unless the caller waits for the close.
            if (!closed && received.find("\r\n\r\n") != std::string::npos) {
                const auto length = header_value(received, "content-length");
                const auto body_start = received.find("\r\n\r\n") + 4;
                if (!length.empty() && received.size() - body_start >= std::stoul(length)) return received;
            }
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        router_->add(http::verb::get, "/items/{id}", [](Request& request) -> asio::awaitable<Response> {
            co_return text_response(request.param("id"));
        });
        router_->add(http::verb::get, "/slow", [this](Request&) -> asio::awaitable<Response> {
            slow_started_ = true;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!release_slow_) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return text_response("slow");
        });
        router_->add(http::verb::get, "/reach", [](Request& request) -> asio::awaitable<Response> {
            co_return text_response(request.reach == Reach::lan ? "lan" : "loopback");
        });
        router_->mount("/mcp", [](Request& request) -> asio::awaitable<Response> {
            co_return text_response("[" + request.rest_path + "]");
        });
    }

    void TearDown() override {
        if (!server_) return;
        release_slow_ = true;
        server_->shutdown(0ms);
        EXPECT_TRUE(server_->wait_stopped(10s));
    }

    void start(ServerLimits limits = {}, std::shared_ptr<asio::ssl::context> tls = {}, ServerAccess access = {}) {
        tcp::acceptor acceptor(runtime().executor(), {asio::ip::address_v4::loopback(), 0});
        server_ = HttpServer::start(runtime().executor(), std::move(acceptor), router_, limits, "test server", tls, {},
                                    std::move(access));
    }

    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

    std::shared_ptr<Router> router_ = std::make_shared<Router>();
    std::shared_ptr<HttpServer> server_;
    std::atomic<bool> slow_started_{false};
    std::atomic<bool> release_slow_{false};
};

TEST_F(HttpServerTest, PathsMatchRawAndDecodeAfter) {
    start();
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/items/a%2Fb", 200, "a/b"},
        {"/items/caf%C3%A9?x=1", 200, "caf\xc3\xa9"},
        {"/items/a/b", 404, ""},
        {"/items/", 404, ""},
        {"/items/%C3", 400, R"({"error":"invalid percent-encoding in the path"})"},
        {"/mcp", 200, "[]"},
        {"/mcp/", 200, "[/]"},
        {"/mcp/x/y", 200, "[/x/y]"},
        {"/mcpx", 404, ""},
    };
    for (const auto& c : cases) {
        const auto answer = curl({"--path-as-is", url(c.path)});
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
}

TEST_F(HttpServerTest, GracefulShutdown) {
    start();
    Client idle(server_->port());
    idle.send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.receive(10s).find("\r\n\r\n1"), std::string::npos);

    Client busy(server_->port());
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!slow_started_) std::this_thread::sleep_for(1ms);

    server_->shutdown(30s);
    bool closed = false;
    idle.receive(10s, &closed);
    EXPECT_TRUE(closed);  // the idle keep-alive connection goes at once
    EXPECT_FALSE(server_->wait_stopped(0ms));

    release_slow_ = true;
    const std::string answer = busy.receive(10s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(header_value(answer, "connection"), "close");
    EXPECT_TRUE(answer.ends_with("slow"));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server_->wait_stopped(10s));
    EXPECT_ANY_THROW(Client late(server_->port()));
}

TEST_F(HttpServerTest, ShutdownDeadlineClosesWhatIsLeft) {
    start();
    Client busy(server_->port());
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!slow_started_) std::this_thread::sleep_for(1ms);
    server_->shutdown(50ms);
    bool closed = false;
    EXPECT_EQ(busy.receive(10s, &closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreClosed) {
    ServerLimits limits;
    limits.header_timeout = 200ms;
    limits.idle_timeout = 200ms;
    start(limits);
    struct Case {
        std::string name;
        std::string sent;
    };
    for (const Case& c : std::vector<Case>{
             {"silent", ""},
             {"headers never end", "GET /items/1 HTTP/1.1\r\nHost: x\r\n"},
             {"idle after a request", "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n"},
         }) {
        Client client(server_->port());
        if (!c.sent.empty()) client.send(c.sent);
        bool closed = false;
        client.receive(10s, &closed);
        EXPECT_TRUE(closed) << c.name;
    }
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitWait) {
    ServerLimits limits;
    limits.max_connections = 2;
    start(limits);
    auto first = std::make_unique<Client>(server_->port());
    Client second(server_->port());
    for (Client* client : {first.get(), &second}) {
        client->send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_FALSE(client->receive(10s).empty());
    }
    Client third(server_->port());
    third.send("GET /items/3 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(third.receive(300ms), "");
    first.reset();
    EXPECT_TRUE(third.receive(10s).ends_with("\r\n\r\n3"));
}

TEST(AllowedHost, NameAndPortMustBothBeOurs) {
    const tcp::endpoint v4{asio::ip::make_address("10.0.0.5"), 8443};
    const tcp::endpoint v6{asio::ip::make_address("::1"), 8443};
    const std::vector<std::string> names{"localhost", "vorneth-0123.local."};
    struct Case {
        std::string host;
        const tcp::endpoint& local;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {"localhost:8443", v4, true},
             {"LocalHost:8443", v4, true},
             {"localhost.:8443", v4, true},
             {"vorneth-0123.local:8443", v4, true},
             {"10.0.0.5:8443", v4, true},
             {"[::1]:8443", v6, true},
             {"localhost", v4, false},  // the scheme's port is not this one
             {"localhost:443", v4, false},
             {"localhost:08443x", v4, false},
             {"localhost:", v4, false},
             {"localhost:99999999", v4, false},
             {"rebound.example:8443", v4, false},
             {"10.0.0.6:8443", v4, false},
             {"[::1]:8443", v4, false},
             {"[::1:8443", v6, false},
             {"[::1]x8443", v6, false},
             {":8443", v4, false},
             {"", v4, false},
         }) {
        EXPECT_EQ(is_allowed_host(c.host, names, c.local, 443), c.allowed) << c.host;
    }
    EXPECT_TRUE(is_allowed_host("localhost", names, {asio::ip::make_address("127.0.0.1"), 443}, 443));
}

TEST_F(HttpServerTest, OtherHostsAreMisdirectedAndRequestsCarryTheReach) {
    start({}, {}, ServerAccess{Reach::lan, std::vector<std::string>{"localhost"}});
    const std::string port = std::to_string(server_->port());
    struct Case {
        std::string host_line;
        std::string status;
    };
    for (const Case& c : std::vector<Case>{
             {"Host: localhost:" + port + "\r\n", "200"},
             {"Host: 127.0.0.1:" + port + "\r\n", "200"},
             {"Host: rebound.example:" + port + "\r\n", "421"},
             {"Host: localhost\r\n", "421"},
             {"", "421"},
         }) {
        const auto answer =
            raw_exchange(server_->port(), "GET /reach HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(9, 3), c.status) << c.host_line;
        if (c.status == "200") EXPECT_TRUE(answer.ends_with("\r\n\r\nlan")) << answer;
    }
}

TEST_F(HttpServerTest, APeerBeyondItsShareIsClosedWhileOthersAreServed) {
    ServerLimits limits;
    limits.max_connections_per_peer = 2;
    start(limits);
    auto first = std::make_unique<Client>(server_->port());
    Client second(server_->port());
    for (Client* client : {first.get(), &second}) {
        client->send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_FALSE(client->receive(10s).empty());
    }
    // Closed at once rather than left to wait behind the peer's own connections.
    Client third(server_->port());
    bool closed = false;
    EXPECT_EQ(third.receive(10s, &closed), "");
    EXPECT_TRUE(closed);
    // A freed share is given again.
    first.reset();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        Client again(server_->port());
        again.send("GET /items/4 HTTP/1.1\r\nHost: x\r\n\r\n");
        served = again.receive(10s).ends_with("\r\n\r\n4");
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpServerTest, ServesOverTls) {
    TempDir data;
    const TlsIdentity identity = load_tls_identity(data.path());
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(identity.cert_pem));
    tls->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    start({}, tls);
    const std::string port = std::to_string(server_->port());
    const auto answer = curl({"--cacert", (data / "api/cert.pem").string(), "--resolve",
                              "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/items/secure"});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "secure");
}

}  // namespace
}  // namespace vorneth::api::testing
