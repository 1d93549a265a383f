#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: answers each request with the response that
// the handler returns, one connection at a time, until destroyed.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorneth::testing {

struct LoopbackRequest {
    std::string method;
    std::string target;
    std::string headers;  // raw header block
    std::string body;
};

struct LoopbackResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;  // wait before answering
};

class LoopbackServer {
public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<LoopbackRequest> requests() const;

private:
    void serve();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<LoopbackRequest> requests_;
    std::thread thread_;
};

}  // namespace vorneth::testing
