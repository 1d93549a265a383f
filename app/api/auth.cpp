#include "app/api/auth.h"

#include <boost/beast/http/field.hpp>
#include <cctype>

#include "app/runtime/runtime.h"
#include "app/state.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace vorneth::api {

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::auth";

// The token of a well-formed "Authorization: Bearer <token>" (the first such header only);
// nothing for any other form.
std::optional<std::string_view> bearer_token(const HttpRequest& message) {
    const auto header = message.find(http::field::authorization);
    if (header == message.end()) return std::nullopt;
    std::string_view value = header->value();
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    // The scheme's name is case-insensitive.
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
    }
    value.remove_prefix(kScheme.size());
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

// Compares every byte whatever the earlier ones held, so the time taken does not tell how much
// of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return difference == 0;
}

}  // namespace

std::string new_api_token() { return "vt_" + Uuid::random_v4().simple() + Uuid::random_v4().simple(); }

Layer require_bearer_token(platform::AppHandle& app, std::string owner_token) {
    auto owner = std::make_shared<const std::string>(std::move(owner_token));
    return [&app, owner](Request& request) -> boost::asio::awaitable<std::optional<Response>> {
        const auto token = bearer_token(request.message);
        if (!token) co_return empty_response(http::status::unauthorized);
        // The owner token opens every tool, file paths included: it is good on this computer only,
        // and on the LAN only a paired device's token is.
        if (request.reach == Reach::loopback && same_secret(*token, *owner)) {
            request.caller = Caller::owner();
            co_return std::nullopt;
        }
        std::optional<ApiDevice> device;
        try {
            SharedDatabase db = app_state(app)->db;
            // Named, not temporaries: g++ 12 may destroy temporaries of a co_await expression twice.
            auto lookup = [db, hash = sha256_hex(*token)] { return touch_device_by_token(*db, hash); };
            auto job = runtime().run_blocking(std::move(lookup));
            device = co_await std::move(job);
        } catch (const std::exception& error) {
            // The answer says nothing about its cause; the log does (the token is not in it).
            log::warn(kTarget, "device lookup: {}", error_text(error));
            co_return empty_response(http::status::internal_server_error);
        }
        if (!device) co_return empty_response(http::status::unauthorized);
        request.caller = Caller::of_device(std::move(*device));
        co_return std::nullopt;
    };
}

Layer require_owner() {
    return [](Request& request) -> boost::asio::awaitable<std::optional<Response>> {
        if (!request.caller) co_return empty_response(http::status::internal_server_error);
        if (request.caller->kind == Caller::Kind::device) co_return empty_response(http::status::forbidden);
        co_return std::nullopt;
    };
}

Layer refuse_cross_origin() {
    return [](Request& request) -> boost::asio::awaitable<std::optional<Response>> {
        if (request.message.find(http::field::origin) != request.message.end()) {
            co_return empty_response(http::status::forbidden);
        }
        co_return std::nullopt;
    };
}

}  // namespace vorneth::api
