/*
 * Announces one service over mDNS with an avahi server embedded in the process. `start` checks the
 * names and sets the server up on the caller's thread, then a thread of its own runs the poll loop
 * that drives the state callbacks. The service is registered when the server is running, and again
 * after name conflicts. `shut_down` sets a flag and wakes the loop, which withdraws the service,
 * polls on for 100 ms, frees avahi's objects and then releases those blocked in `wait_ended`.
 */
#include "app/api/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"

namespace vorneth::api {

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::discovery";
// Long enough for the goodbye packets, which avahi sends at once, to leave every interface.
constexpr std::chrono::milliseconds kGoodbyeDrain{100};

// Avahi numbers its levels from the most severe up, so errors and warnings become warn and the
// rest debug.
void avahi_to_log(AvahiLogLevel level, const char* text) {
    const log::Level ours = level <= AVAHI_LOG_WARN ? log::Level::warn : log::Level::debug;
    if (!log::enabled(ours, kTarget)) return;
    log::write(ours, kTarget, std::string("avahi: ") + text);
}

// Takes over a string avahi allocated, which must go back through avahi_free; null gives an empty
// string.
std::string take_avahi_string(char* text) {
    std::string copy = text ? text : "";
    avahi_free(text);
    return copy;
}

}  // namespace

// The avahi objects; after `start` only the responder's thread touches them.
struct MdnsResponder::Avahi {
    // `instance` is copied from the member, as the parameter has been moved from by then; this
    // relies on `service` being declared first.
    explicit Avahi(MdnsService service) : service(std::move(service)), instance(this->service.instance) {}
    ~Avahi() {
        // Freeing the server frees its entry groups too.
        if (server) avahi_server_free(server);
        // Freed after the server, whose watches and timeouts belong to this poll.
        if (poll) avahi_simple_poll_free(poll);
    }

    void register_service(AvahiServer* on);
    void rename_service();
    void withdraw() {
        // Set before the group goes, so that a later callback cannot register the service again.
        withdrawn = true;
        if (group) avahi_s_entry_group_free(group);  // sends the goodbyes
        group = nullptr;
    }

    MdnsService service;
    std::string instance;  // renamed on conflicts
    AvahiSimplePoll* poll = nullptr;
    AvahiServer* server = nullptr;
    AvahiSEntryGroup* group = nullptr;
    bool withdrawn = false;
};

namespace {

void on_group_state(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data) {
    auto& avahi = *static_cast<MdnsResponder::Avahi*>(data);
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            log::debug(kTarget, "mdns service \"{}\" established", avahi.instance);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Renaming comes first: it also empties the group, and `register_service` returns
            // early on one that has entries.
            avahi.rename_service();
            avahi.register_service(server);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            log::warn(kTarget, "mdns: {}", avahi_strerror(avahi_server_errno(server)));
            break;
        default:
            break;
    }
}

// Avahi may call this from inside avahi_server_new, before `avahi.server` is set, so it works with
// the `server` it is handed.
void on_server_state(AvahiServer* server, AvahiServerState state, void* data) {
    auto& avahi = *static_cast<MdnsResponder::Avahi*>(data);
    switch (state) {
        case AVAHI_SERVER_RUNNING:
            avahi.register_service(server);
            break;
        case AVAHI_SERVER_COLLISION: {
            // Another host holds our host name: take the next free one and probe again.
            const std::string name = take_avahi_string(avahi_alternative_host_name(avahi_server_get_host_name(server)));
            log::warn(kTarget, "mdns host name taken; probing \"{}\"", name);
            // The records point at the old host name, so they are cleared; the service is
            // registered anew once the server is running again.
            if (avahi.group) avahi_s_entry_group_reset(avahi.group);
            avahi_server_set_host_name(server, name.c_str());
            break;
        }
        case AVAHI_SERVER_REGISTERING:
            if (avahi.group) avahi_s_entry_group_reset(avahi.group);
            break;
        case AVAHI_SERVER_FAILURE:
            log::warn(kTarget, "mdns: {}", avahi_strerror(avahi_server_errno(server)));
            break;
        default:
            break;
    }
}

}  // namespace

// Avahi counts up: "Piano" becomes "Piano #2", then "Piano #3". The entries under the old name are
// cleared so that the service can be added afresh.
void MdnsResponder::Avahi::rename_service() {
    instance = take_avahi_string(avahi_alternative_service_name(instance.c_str()));
    log::warn(kTarget, "mdns service name taken; registering \"{}\"", instance);
    if (group) avahi_s_entry_group_reset(group);
}

void MdnsResponder::Avahi::register_service(AvahiServer* on) {
    if (withdrawn) return;
    if (!group) group = avahi_s_entry_group_new(on, on_group_state, this);
    if (!group) {
        log::warn(kTarget, "mdns: {}", avahi_strerror(avahi_server_errno(on)));
        return;
    }
    if (!avahi_s_entry_group_is_empty(group)) return;

    std::vector<const char*> pairs;
    for (const auto& pair : service.txt) pairs.push_back(pair.c_str());
    // Lists grow at their head and are written out reversed, so the wire keeps this order.
    AvahiStringList* txt = avahi_string_list_new_from_array(pairs.data(), static_cast<int>(pairs.size()));
    // Starts as a collision so that the loop runs at all. A name taken within this server is
    // replaced and tried again, 16 attempts at most; another error ends the loop, and nothing is
    // committed.
    int result = AVAHI_ERR_COLLISION;
    for (int attempt = 0; attempt < 16 && result == AVAHI_ERR_COLLISION; ++attempt) {
        result = avahi_server_add_service_strlst(on, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                 instance.c_str(), service.type.c_str(), nullptr, nullptr, service.port,
                                                 txt);
        if (result == AVAHI_ERR_COLLISION) rename_service();
    }
    avahi_string_list_free(txt);
    // The commit starts the probing; its outcome comes later through `on_group_state`.
    if (result >= 0) result = avahi_s_entry_group_commit(group);
    if (result < 0) log::warn(kTarget, "mdns: {}", avahi_strerror(result));
}

MdnsResponder::MdnsResponder() = default;

MdnsResponder::~MdnsResponder() = default;

std::shared_ptr<MdnsResponder> MdnsResponder::start(MdnsService service) {
    if (!avahi_is_valid_service_type_strict(service.type.c_str()))
        throw Error(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE));
    if (!avahi_is_valid_service_name(service.instance.c_str()))
        throw Error(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME));
    if (!avahi_is_valid_host_name(service.host_name.c_str())) throw Error(avahi_strerror(AVAHI_ERR_INVALID_HOST_NAME));
    // The log function is process-wide, so a static sets it once, at the first start that gets
    // this far.
    static const bool logging_routed = [] {
        avahi_set_log_function(avahi_to_log);
        return true;
    }();
    (void)logging_routed;

    std::shared_ptr<MdnsResponder> responder(new MdnsResponder());
    responder->avahi_ = std::make_unique<Avahi>(std::move(service));
    Avahi& avahi = *responder->avahi_;
    avahi.poll = avahi_simple_poll_new();
    if (!avahi.poll) throw Error(avahi_strerror(AVAHI_ERR_NO_MEMORY));

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // avahi_server_config_free releases this name with avahi's allocator, hence avahi_strdup.
    config.host_name = avahi_strdup(avahi.service.host_name.c_str());
    // The LAN server listens on IPv4 only: an IPv6 address, even over IPv4, would send clients nowhere.
    config.use_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    int error = 0;
    avahi.server = avahi_server_new(avahi_simple_poll_get(avahi.poll), &config, on_server_state, &avahi, &error);
    avahi_server_config_free(&config);
    if (!avahi.server) throw Error(avahi_strerror(error));

    // The thread shares ownership: dropping the returned pointer does not end the advertisement,
    // `shut_down` does. A throw before this line frees the avahi objects through the responder.
    spawn_thread("mdns", [responder] { responder->run(); });
    return responder;
}

void MdnsResponder::run() {
    Avahi& avahi = *avahi_;
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        if (!drain_until) {
            std::lock_guard lock(mutex_);
            if (shut_down_requested_) drain_until = std::chrono::steady_clock::now() + kGoodbyeDrain;
        }
        // Without a shutdown the poll waits with no time limit, until an event or the wake-up
        // byte.
        int timeout_ms = -1;
        if (drain_until) {
            if (!avahi.withdrawn) avahi.withdraw();
            const auto left = *drain_until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // Rounded up: 0.4 ms left gives 1, where 0 would poll without waiting until the time
            // is over.
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int result = avahi_simple_poll_iterate(avahi.poll, timeout_ms);
        if (result < 0) {
            log::warn(kTarget, "mdns: the responder's poll failed; it stops");
            break;
        }
    }
    {
        // From here `shut_down` leaves the poll alone; a wake-up in progress holds the lock and
        // finishes first.
        std::lock_guard lock(mutex_);
        polling_ = false;
    }
    avahi_.reset();
    std::lock_guard lock(mutex_);
    // Set after avahi is freed, so a true from `wait_ended` means its objects are gone.
    ended_ = true;
    ended_signal_.notify_all();
}

// Returns without waiting for the thread, and further calls do nothing. A request made before the
// loop starts is found on its first pass.
void MdnsResponder::shut_down() {
    // The wake-up is one byte into avahi's pipe, made under the lock so that the thread cannot
    // free the poll in between.
    std::lock_guard lock(mutex_);
    if (shut_down_requested_) return;
    shut_down_requested_ = true;
    if (polling_) avahi_simple_poll_wakeup(avahi_->poll);
}

bool MdnsResponder::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_signal_.wait_for(lock, timeout, [&] { return ended_; });
}

}  // namespace vorneth::api
