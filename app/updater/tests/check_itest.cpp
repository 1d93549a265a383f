/*
 * Runs whole update checks against a local release server and compares the phases sent to the
 * page, the staged update and the log with what is expected. The fixture signs a small script,
 * publishes it with a manifest and points the settings at both; each test then changes the
 * manifest, the routes or the bytes and checks again. The staged slot and the log belong to the
 * process, so the fixture empties the slot before each test, while log text piles up across tests.
 */
#include <gtest/gtest.h>

#include "app/updater/check.h"
#include "app/updater/state.h"
#include "app/updater/tests/release_fixture.h"
#include "base/log.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReleaseServer;
using testing::SigningKey;

constexpr const char* kRunning = "1.4.2";
constexpr const char* kInstallerKey = "linux-x86_64-installer";
const std::string kReleaseBytes = "#!/bin/sh\necho installing\n";

// The statics start logging once, on the first call, and keep the folder until the process ends.
// The folder is declared first because the log set-up needs its path.
const std::filesystem::path& log_folder() {
    static testing::TempDir folder;
    static bool started = log::init(log::Config{*log::parse_filter("debug"), folder.path()}).has_value();
    (void)started;
    return folder.path();
}

// Flushes first, since a message may not have reached the disk yet. The files are joined in
// whatever order the folder lists them, so callers should look for single messages and not for an
// order between them.
std::string log_text() {
    log::flush(5s);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder()))
        text += testing::read_file(entry.path());
    return text;
}

// The phases the page was sent, each as its compact JSON.
std::vector<std::string> phases(const platform::HeadlessAppHandle& app) {
    // Parsed as ordered JSON so that the keys keep the order they were sent in. The plain json
    // type sorts keys and would put "canInstallSilently" before "kind", which would not match the
    // texts below.
    std::vector<std::string> out;
    for (const auto& emitted : app.emitted()) {
        if (emitted.event == "updater:state")
            out.push_back(nlohmann::ordered_json::parse(emitted.payload_json)["phase"].dump());
    }
    return out;
}

const std::string kChecking = R"({"kind":"checking"})";
const std::string kUpToDate = R"({"kind":"upToDate"})";
const std::string kUnreachable = R"({"kind":"failed","message":"Could not reach the update server"})";
const std::string kIdle = R"({"kind":"idle"})";
std::string downloading(const std::string& v) { return R"({"kind":"downloading","version":")" + v + R"("})"; }
std::string ready(const std::string& v) {
    return R"({"kind":"ready","version":")" + v + R"(","canInstallSilently":true})";
}
std::string no_download(const std::string& v) {
    return R"({"kind":"failed","message":"Could not download v)" + v + R"("})";
}

// Copies the version out, so the caller holds no guard when it runs the next check.
std::optional<std::string> staged_version() {
    auto locked = lock_staged_update();
    if (!locked.slot) return std::nullopt;
    return locked.slot->version;
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        log_folder();
        // A version left by an earlier test would change the outcome here: a staged 1.5.0 is not
        // downloaded again.
        lock_staged_update().slot.reset();
        // The release file has to exist before signed_for runs, because the signature is made over
        // the file in the server's folder.
        server.put("release.bin", kReleaseBytes);
        signature = signed_for("1.5.0");
        settings.manifest_url = server.url("/latest.json");
        settings.public_key = key.public_key_setting();
        settings.ca_file = server.ca_file();
        // The order matters for the error text, which lists the keys as given here. The manifests
        // in these tests mostly fill the first one.
        settings.platform_keys = {kInstallerKey, "linux-x86_64"};
        settings.running_version = kRunning;
        serve(manifest("1.5.0"));
    }

    // The release file as it is now, signed for `version`.
    std::string signed_for(const std::string& version) const {
        // The trusted comment carries the version, and the check compares it with the offered one.
        // The signature covers the bytes of this moment: a later put of other bytes makes it a bad
        // signature.
        return key.sign(server.folder() / "release.bin", SigningKey::Form::prehashed, "version:" + version);
    }
    json entry(const std::string& sig) const { return {{"url", server.url("/release.bin")}, {"signature", sig}}; }
    json manifest(const std::string& version) const {
        return {{"version", version}, {"platforms", {{kInstallerKey, entry(signed_for(version))}}}};
    }
    // A JSON string is written as it stands, which lets a test serve text that is no JSON;
    // anything else is dumped. emplace leaves an existing key alone, so a route passed in by the
    // test wins over the two default ones.
    void serve(const json& manifest, json routes = json::object()) const {
        server.put("latest.json", manifest.is_string() ? manifest.get<std::string>() : manifest.dump());
        routes.emplace("/latest.json", json{{"file", "latest.json"}});
        routes.emplace("/release.bin", json{{"file", "release.bin"}});
        server.set_routes(routes);
    }
    // A fresh app handle for each call keeps the events of earlier checks out of the result.
    std::vector<std::string> check(Announce announce) {
        platform::HeadlessAppHandle app;
        check_for_update(app, announce, settings);
        return phases(app);
    }

    SigningKey key;
    ReleaseServer server;
    std::string signature;
    UpdaterSettings settings;
};

TEST_F(UpdateCheck, NewerReleasesAreDownloadedVerifiedAndStaged) {
    struct Case {
        std::string offered;
        std::string staged;
    };
    // All three rank above the running 1.4.2. The leading "v" is dropped in what is shown and
    // staged, "1.4.2+build7" wins only through the build tie-break, and "1.4.3-rc.1" wins by its
    // patch number although it is a pre-release.
    for (const Case& c :
         std::vector<Case>{{"v1.5.0", "1.5.0"}, {"1.4.2+build7", "1.4.2+build7"}, {"1.4.3-rc.1", "1.4.3-rc.1"}}) {
        // Each case starts with nothing staged, so the slot checked below can only come from its
        // own download.
        lock_staged_update().slot.reset();
        serve(manifest(c.offered));
        EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, downloading(c.staged), ready(c.staged)}))
            << c.offered;
        auto locked = lock_staged_update();
        ASSERT_TRUE(locked.slot) << c.offered;
        EXPECT_EQ(locked.slot->version, c.staged);
        EXPECT_EQ(locked.slot->bytes, kReleaseBytes);
    }
    // The script is 26 bytes long, so the line looked for reads "v1.5.0 downloaded (26 bytes),
    // installs on restart".
    EXPECT_NE(
        log_text().find("v1.5.0 downloaded (" + std::to_string(kReleaseBytes.size()) + " bytes), installs on restart"),
        std::string::npos);

    // A silent check shows only the download.
    lock_staged_update().slot.reset();
    serve(manifest("1.5.0"));
    EXPECT_EQ(check(Announce::silent), (std::vector{downloading("1.5.0"), ready("1.5.0")}));
}

TEST_F(UpdateCheck, LegacySignaturesVerifyToo) {
    serve(manifest("1.5.0"));
    // Replaces the manifest just served with the flat form, which has the url and signature at the
    // top level and no "platforms". The routes set by the call above stay in force. The signature
    // is of the form made over the file itself, not over its digest.
    server.put("latest.json",
               json{{"version", "1.5.0"},
                    {"url", server.url("/release.bin")},
                    {"signature", key.sign(server.folder() / "release.bin", SigningKey::Form::legacy, "version:1.5.0")}}
                   .dump());
    EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, downloading("1.5.0"), ready("1.5.0")}));
}

// Every case ends before a download. The announced check shows its outcome, the silent one sends
// nothing at all, and neither stages anything.
TEST_F(UpdateCheck, NoNewerReleaseAndFailedChecks) {
    struct Case {
        std::string name;
        json manifest;
        json routes;
        std::vector<std::string> announced;
    };
    const json only_windows = {{"version", "1.5.0"}, {"platforms", {{"windows-x86_64", entry(signature)}}}};
    // Status 204 means no update, while 404 and 500 are failures, the latter even with a good
    // manifest as its body. An equal version is up to date only when the manifest has an entry for
    // this platform: "equal without platform" fails although 1.4.2 is not newer. A redirect to
    // plain http is not followed to a result.
    const std::vector<Case> cases{
        {"equal", manifest(kRunning), json::object(), {kChecking, kUpToDate}},
        {"lower", manifest("1.4.1"), json::object(), {kChecking, kUpToDate}},
        {"no content", manifest("1.5.0"), {{"/latest.json", {{"status", 204}}}}, {kChecking, kUpToDate}},
        {"404", manifest("1.5.0"), {{"/latest.json", {{"status", 404}}}}, {kChecking, kUnreachable}},
        {"500",
         manifest("1.5.0"),
         {{"/latest.json", {{"status", 500}, {"file", "latest.json"}}}},
         {kChecking, kUnreachable}},
        {"not json", json("<html>release</html>"), json::object(), {kChecking, kUnreachable}},
        {"no url", json{{"version", "1.5.0"}, {"signature", signature}}, json::object(), {kChecking, kUnreachable}},
        {"no platform key", only_windows, json::object(), {kChecking, kUnreachable}},
        {"equal without platform",
         json{{"version", kRunning}, {"platforms", json::object()}},
         json::object(),
         {kChecking, kUnreachable}},
        {"plain http redirect",
         manifest("1.5.0"),
         {{"/latest.json", {{"redirect", server.plain_url("/x")}}}},
         {kChecking, kUnreachable}},
    };
    for (const Case& c : cases) {
        serve(c.manifest, c.routes);
        EXPECT_EQ(check(Announce::announced), c.announced) << c.name;
        EXPECT_EQ(check(Announce::silent), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(staged_version(), std::nullopt) << c.name;
    }
    // The page gets one general message for all these failures; the log is where the causes can be
    // told apart.
    const auto text = log_text();
    EXPECT_NE(text.find("update check failed: Could not fetch a valid release JSON from the remote"),
              std::string::npos);
    EXPECT_NE(text.find("update check failed: the `url` field was not set on the updater response"), std::string::npos);
    EXPECT_NE(text.find("None of the fallback platforms `[\"linux-x86_64-installer\", \"linux-x86_64\"]` were found"),
              std::string::npos);
}

// A release that fails verification is never staged. The announced check reports the failed
// download without its cause, and the cause goes to the log.
TEST_F(UpdateCheck, BadSignaturesFailTheDownloadAndKeepWhatWasStaged) {
    SigningKey foreign;
    const auto whole = key.signature_file(server.folder() / "release.bin", SigningKey::Form::prehashed);
    // Cuts the signature file's text before the outer base64 is applied. The outer layer still
    // decodes, and the damage shows up only in the last line, the global signature.
    const auto truncated = testing::base64(whole.substr(0, whole.size() - 20));
    struct Case {
        std::string name;
        std::string signature;
        std::string message;
    };
    // All signatures are made here, while release.bin still holds the original bytes. Inside the
    // loop the file may already be changed, and signing it there would give the tampered bytes a
    // good signature.
    const std::vector<Case> cases{
        {"tampered", signature, "The signature verification failed"},
        {"foreign key", foreign.sign(server.folder() / "release.bin", SigningKey::Form::prehashed),
         "The signature was created with a different key than the one provided"},
        {"truncated", truncated, "Invalid encoding in minisign data"},
    };
    for (const Case& c : cases) {
        // The server hands out other bytes than the ones signed.
        server.put("release.bin", c.name == "tampered" ? kReleaseBytes + "rm -rf ~\n" : kReleaseBytes);
        serve(json{{"version", "1.5.0"}, {"platforms", {{kInstallerKey, entry(c.signature)}}}});
        EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, downloading("1.5.0"), no_download("1.5.0")}))
            << c.name;
        // A silent check that fails after the download has shown goes back to idle, so the page is
        // not left on "downloading".
        EXPECT_EQ(check(Announce::silent), (std::vector{downloading("1.5.0"), kIdle})) << c.name;
        EXPECT_EQ(staged_version(), std::nullopt) << c.name;
        EXPECT_NE(log_text().find("download of v1.5.0 failed: " + c.message), std::string::npos) << c.name;
    }

    // An earlier verified download stays staged and is still offered.
    server.put("release.bin", kReleaseBytes);
    // The manifest signs whatever release.bin holds, so the original bytes had to be put back
    // first.
    serve(manifest("1.5.0"));
    check(Announce::silent);
    // Taken before the file is changed on the next line, so 1.6.0 is offered with a signature that
    // does not fit its bytes.
    const std::string good_bytes_signature = signed_for("1.6.0");
    server.put("release.bin", kReleaseBytes + "tampered");
    serve(json{{"version", "1.6.0"}, {"platforms", {{kInstallerKey, entry(good_bytes_signature)}}}});
    // The failed 1.6.0 falls back to "ready" for 1.5.0 and not to idle, because that version is
    // still staged.
    EXPECT_EQ(check(Announce::silent), (std::vector{downloading("1.6.0"), ready("1.5.0")}));
    EXPECT_EQ(staged_version(), "1.5.0");
}

// A server that announces a signed build under another version, or a release that could not
// install, gets nothing staged and no "ready".
TEST_F(UpdateCheck, WhatTheSignatureDoesNotCoverOrCannotInstallIsRefusedWhenStaged) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string trusted_comment;
        std::string message;
    };
    // These signatures are good for the key and the bytes; what is refused is the content. The
    // trusted comment must name exactly one version, so two count as none even when the first is
    // the offered 9.9.9. The archive names the right version and is refused for an entry that
    // climbs out of its folder.
    const std::vector<Case> cases{
        {"older build announced as newer", kReleaseBytes, "timestamp:1 version:1.3.0",
         "the signature is for v1.3.0, not for the offered v9.9.9"},
        {"no signed version", kReleaseBytes, "timestamp:1 file:release.bin",
         "the signature's trusted comment names no version: `timestamp:1 file:release.bin`"},
        {"two signed versions", kReleaseBytes, "version:9.9.9 version:1.3.0",
         "the signature's trusted comment names no version: `version:9.9.9 version:1.3.0`"},
        {"archive entry leaving its folder",
         testing::make_zip(server.folder(), {{"setup", "#!/bin/sh\n"}, {"../escaped", "#!/bin/sh\n"}}), "version:9.9.9",
         "refused archive entry `../escaped`"},
    };
    for (const Case& c : cases) {
        // Must precede the signing below, which reads the file from the server's folder.
        server.put("release.bin", c.bytes);
        serve(json{{"version", "9.9.9"},
                   {"platforms",
                    {{kInstallerKey, entry(key.sign(server.folder() / "release.bin", SigningKey::Form::prehashed,
                                                    c.trusted_comment))}}}});
        EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, downloading("9.9.9"), no_download("9.9.9")}))
            << c.name;
        EXPECT_EQ(staged_version(), std::nullopt) << c.name;
        EXPECT_NE(log_text().find("download of v9.9.9 failed: " + c.message), std::string::npos) << c.name;
    }
}

TEST_F(UpdateCheck, AnAlreadyStagedVersionIsNotDownloadedAgain) {
    EXPECT_EQ(check(Announce::silent), (std::vector{downloading("1.5.0"), ready("1.5.0")}));
    // The manifest is read again, but 1.5.0 is already staged, so "ready" follows at once without
    // "downloading". The silent check after it has nothing new to show.
    EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, ready("1.5.0")}));
    EXPECT_EQ(check(Announce::silent), std::vector<std::string>{});
    const auto requests = server.requests();
    // Three checks make three manifest requests but only one for the release file.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/release.bin"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/latest.json"), 3);
}

TEST_F(UpdateCheck, StallingServersFailWithinTheTimeOut) {
    // One second for each limit keeps the test short. The first check below stalls in the release
    // file and the second in the manifest, so both limits are exercised.
    settings.limits.manifest_timeout = 1s;
    settings.limits.stall_period = 1s;
    serve(manifest("1.5.0"), {{"/release.bin", {{"stall", true}}}});
    EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, downloading("1.5.0"), no_download("1.5.0")}));
    // Sets all routes anew, so the release file no longer stalls. Nothing was staged by the first
    // check, and this one fails before any download.
    serve(manifest("1.5.0"), {{"/latest.json", {{"stall", true}}}});
    EXPECT_EQ(check(Announce::announced), (std::vector{kChecking, kUnreachable}));
}

TEST_F(UpdateCheck, ACheckDuringARunningOneWaitsAndReportsItsOutcome) {
    // The gate holds back the release file until a file named "open" exists in the server's
    // folder, which keeps the first check in its download for as long as the test needs.
    serve(manifest("1.5.0"), {{"/release.bin", {{"file", "release.bin"}, {"gate", "open"}}}});
    platform::HeadlessAppHandle first_app;
    std::thread first([&] { check_for_update(first_app, Announce::silent, settings); });
    // The first check is downloading once its phase is out.
    while (phases(first_app).empty()) std::this_thread::sleep_for(10ms);
    platform::HeadlessAppHandle second_app;
    std::thread second([&] { check_for_update(second_app, Announce::announced, settings); });
    while (phases(second_app).empty()) std::this_thread::sleep_for(10ms);
    // Opens the gate. Both threads must be joined before the phases are compared, and neither can
    // finish its check while the download is held.
    server.put("open", "");
    first.join();
    second.join();
    // The second check shows "checking" and then the first one's result. It sends no
    // "downloading", and the single manifest request shows that it fetched nothing itself.
    EXPECT_EQ(phases(second_app), (std::vector{kChecking, ready("1.5.0")}));
    const auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/latest.json"), 1);
}

// Only the key is set here. The check returns before its first event, so even an announced one
// does not show "checking".
TEST(UpdateCheckSettings, WithoutAddressOrKeyNoCheckRuns) {
    platform::HeadlessAppHandle app;
    UpdaterSettings settings;
    settings.public_key = "key";
    check_for_update(app, Announce::announced, settings);
    EXPECT_TRUE(app.emitted().empty());
}

}  // namespace
}  // namespace vorneth
