/*
 * Switches the LAN server on and off at run time and reports its state. Switches go through
 * set_lan, which holds `switch_mutex` for the whole change, while `lan.mutex` guards the slot with
 * the running server and `lan_mutex` the on/off flag, each for a moment. Switching on builds the
 * TLS context, binds, starts the server, advertises it, puts it in the slot and saves the setting
 * last; if saving fails, the server is taken down again. A server that ends with an error is
 * cleared from the slot by a task that takes the same switch lock.
 */
#include "app/api/lan.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "app/api/local_api.h"
#include "app/runtime/runtime.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"

namespace vorneth::api {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::lan";
constexpr std::string_view kHttp11 = "http/1.1";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// OpenSSL's text for the error it just queued, as the whole message.
[[noreturn]] void throw_tls_error(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) throw Error(std::string(fallback));
    const char* reason = ERR_reason_error_string(code);
    throw Error(reason ? reason : std::string(fallback));
}

struct PemBlock {
    std::string label;  // "PRIVATE KEY", "CERTIFICATE", ...
    std::string text;   // the whole block, BEGIN and END lines included
};

// The blocks of a PEM text in order; text between them is skipped.
std::vector<PemBlock> pem_blocks(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::vector<PemBlock> blocks;
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t label_start = at + kBegin.size();
        const std::size_t label_end = pem.find(kDashes, label_start);
        // An unfinished block ends the scan; the blocks found before it are still returned.
        if (label_end == std::string_view::npos) break;
        const std::string label(pem.substr(label_start, label_end - label_start));
        const std::string end_line = "-----END " + label + "-----";
        const std::size_t end = pem.find(end_line, label_end);
        if (end == std::string_view::npos) break;
        blocks.push_back({label, std::string(pem.substr(at, end + end_line.size() - at)) + "\n"});
        at = end + end_line.size();
    }
    return blocks;
}

// The comparison is exact: "ENCRYPTED PRIVATE KEY" is not in the list, and a text with that key
// alone ends as "private key format not supported".
bool is_private_key_label(std::string_view label) {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The first certificate becomes the server's own and the following ones its chain, so the order in
// the text matters. Both calls take their own reference, and `cert` releases ours on each round.
void use_certificate_chain(SSL_CTX* context, std::string_view cert_pem) {
    auto bio = memory_bio(cert_pem);
    bool first = true;
    // PEM_read_bio_X509 passes over blocks of other kinds.
    while (std::unique_ptr<X509, X509Free> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        const int ok =
            first ? SSL_CTX_use_certificate(context, cert.get()) : SSL_CTX_add1_chain_cert(context, cert.get());
        if (ok != 1) throw_tls_error("certificate refused");
        first = false;
    }
    if (first) throw_tls_error("no certificate found");
    ERR_clear_error();  // the end of the text reads as an error
}

// The certificate must be in `context` already, because the key is compared with it at the end.
// Exactly one private key block is accepted, since nothing tells which of two to use; blocks of
// other kinds are skipped.
void use_private_key(SSL_CTX* context, std::string_view key_pem) {
    std::optional<PemBlock> key_block;
    for (auto& block : pem_blocks(key_pem)) {
        if (!is_private_key_label(block.label)) continue;
        if (key_block) throw Error("private key format not supported");
        key_block = std::move(block);
    }
    if (!key_block) throw Error("private key format not supported");
    auto bio = memory_bio(key_block->text);
    std::unique_ptr<EVP_PKEY, KeyFree> key{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    if (!key) throw_tls_error("unknown or invalid key format");
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) throw_tls_error("key refused");
    if (SSL_CTX_check_private_key(context) != 1) throw_tls_error("the key does not belong to the certificate");
}

// Only HTTP/1.1 is served, so only HTTP/1.1 is agreed; a client that offers nothing we speak is
// refused during the handshake, as ALPN prescribes.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
    // ALPN lists protocols as a length byte and the name: 8 for "http/1.1". Static, because the
    // chosen pointer can lead into this array and is read after the function has returned.
    static constexpr unsigned char kWire[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    const int result = SSL_select_next_proto(&chosen, out_length, kWire, sizeof kWire, offered, offered_length);
    // Without a match SSL_select_next_proto can still set `chosen`, so the result decides and not
    // the pointer.
    if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

tcp::acceptor listen_on_all(std::uint16_t port) {
    tcp::acceptor acceptor(runtime().executor());
    acceptor.open(tcp::v4());
    // Set before bind, where it takes effect: the port can then be bound again while old
    // connections on it linger in TIME_WAIT, as after switching off and on.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), port));
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    return acceptor;
}

tcp::acceptor bind_lan(std::uint16_t port) {
    try {
        return listen_on_all(port);
    } catch (const boost::system::system_error& error) {
        log::warn(kTarget, "lan port {} taken ({}); using an ephemeral one", port, error.code().message());
    }
    try {
        // Port 0 lets the system pick a free port; switch_on learns the number from the server's
        // port().
        return listen_on_all(0);
    } catch (const boost::system::system_error& error) {
        throw Error(error.code().message());
    }
}

std::optional<LanServer> take_server(ApiState& state) {
    std::lock_guard lock(state.lan.mutex);
    return std::exchange(state.lan.server, std::nullopt);
}

void save_lan_setting(ApiState& state, bool on) {
    // The file is written first: if that throws, `lan_enabled` keeps its old value.
    write_file_atomically(state.data_dir / "api_settings.json", lan_settings_json(on));
    std::lock_guard lock(state.lan_mutex);
    state.lan_enabled = on;
}

// A server that failed on its own leaves nothing behind that offers its port. `failed` is filled
// in once the server has started; the switch lock orders this after that.
void forget_failed_server(const std::weak_ptr<ApiState>& weak_state,
                          const std::shared_ptr<std::weak_ptr<HttpServer>>& failed) {
    // Handed to a blocking task because the caller is on the server's strand, and waiting for the
    // switch lock there would hold it up.
    runtime().post_blocking([weak_state, failed] {
        auto state = weak_state.lock();
        if (!state) return;
        std::lock_guard serial(state->lan.switch_mutex);
        {
            std::lock_guard lock(state->lan.mutex);
            // A switch may have run before this task got the lock. If the slot is empty or holds
            // another server, that one and its advertisement stay untouched.
            if (!state->lan.server || state->lan.server->server != failed->lock()) return;
            state->lan.server.reset();
        }
        stop_mdns();
    });
}

// Expects the caller to hold `switch_mutex`. The certificate and the port come first: if either
// throws, nothing has been advertised or saved yet.
void switch_on(const std::shared_ptr<ApiState>& state) {
    auto tls = lan_tls_context(state->identity.cert_pem, state->identity.key_pem);
    auto acceptor = bind_lan(state->lan.config.port);
    // The failure callback has to be given before the server exists, so it gets an empty box that
    // is filled right after start. State and server are held weakly there, so that the callback
    // does not keep either alive.
    auto started = std::make_shared<std::weak_ptr<HttpServer>>();
    // Its own addresses always count; its names are the advertised one and the certificate's.
    ServerAccess access{Reach::lan, std::vector<std::string>{mdns_host_name(state->identity.fingerprint),
                                                             std::string(kCertificateLanName)}};
    auto server = HttpServer::start(
        runtime().executor(), std::move(acceptor), state->router, state->lan.config.limits, "lan api", std::move(tls),
        [weak_state = std::weak_ptr(state), started] { forget_failed_server(weak_state, started); }, std::move(access));
    *started = server;
    const std::uint16_t port = server->port();

    stop_mdns();
    try {
        advertise_lan(port, state->identity);
    } catch (const std::exception& error) {
        // Not fatal: clients that know the address and port can still connect.
        log::warn(kTarget, "mdns: {}", error_text(error));
    }
    std::optional<LanServer> displaced;
    {
        std::lock_guard lock(state->lan.mutex);
        displaced = std::exchange(state->lan.server, LanServer{server, port});
    }
    // Switches are serialised, so nothing should be here; if something is, it must not run on
    // with nobody able to stop it.
    if (displaced) displaced->server->shutdown(kLanShutdownGrace);
    log::info(kTarget, "lan api on 0.0.0.0:{}", port);

    try {
        save_lan_setting(*state, true);
    } catch (const std::exception&) {
        // A switch that could not be saved did not happen: the page keeps showing "off".
        stop_mdns();
        if (auto ours = take_server(*state)) ours->server->shutdown(kLanShutdownGrace);
        throw;
    }
}

}  // namespace

std::shared_ptr<ssl::context> lan_tls_context(std::string_view cert_pem, std::string_view key_pem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    use_certificate_chain(native, cert_pem);
    use_private_key(native, key_pem);
    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    return context;
}

std::string lan_settings_json(bool on) { return std::string("{\n  \"lan\": ") + (on ? "true" : "false") + "\n}"; }

std::optional<std::uint16_t> lan_port(ApiState& state) {
    std::lock_guard lock(state.lan.mutex);
    if (!state.lan.server) return std::nullopt;
    return state.lan.server->port;
}

void set_lan(const std::shared_ptr<ApiState>& state, bool on) {
    std::lock_guard serial(state->lan.switch_mutex);
    if (on) {
        if (lan_port(*state)) {
            save_lan_setting(*state, true);
            return;
        }
        switch_on(state);
        return;
    }
    // Withdrawn before the server goes down, so that the name is not advertised for a port that is
    // closing.
    stop_mdns();
    if (auto running = take_server(*state)) running->server->shutdown(kLanShutdownGrace);
    save_lan_setting(*state, false);
}

nlohmann::ordered_json api_info_json(ApiState& state) {
    const std::string base_url = "http://127.0.0.1:" + std::to_string(state.port);
    bool enabled = false;
    {
        std::lock_guard lock(state.lan_mutex);
        enabled = state.lan_enabled;
    }
    nlohmann::ordered_json lan;
    lan["enabled"] = enabled;
    // Read under a different lock than `enabled`, and the two can differ: a server that failed
    // leaves the slot empty without changing the flag, so "enabled" is true and "port" null.
    const auto port = lan_port(state);
    const auto host = local_ipv4(state.lan.config.probe_target);
    lan["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json();
    lan["host"] = host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json();
    lan["fingerprint"] = state.identity.fingerprint;
    nlohmann::ordered_json info;
    info["baseUrl"] = base_url;
    info["mcpUrl"] = base_url + "/mcp";
    info["token"] = state.token;
    info["lan"] = std::move(lan);
    return info;
}

void start_lan_task(platform::AppHandle& app) {
    // Runs as a blocking task, as set_lan takes locks and writes a file. `app` is captured by
    // reference and must outlive the task; an error is logged here because nobody waits for the
    // result.
    runtime().post_blocking([&app] {
        try {
            set_lan(app.state<ApiState>(), true);
        } catch (const std::exception& error) {
            log::error(kTarget, "lan api: {}", error_text(error));
        }
    });
}

}  // namespace vorneth::api
