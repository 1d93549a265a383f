#pragma once
// Test peers of the updater: a throw-away minisign key made with the minisign tool, and a
// release server over HTTPS on the loopback address with a throw-away certificate authority.
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/support/temp_dir.h"

extern char** environ;

namespace vorneth::testing {

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline void run_or_throw(const std::vector<std::string>& argv) {
    if (run_program(argv) != 0) throw std::runtime_error("command failed: " + argv.front());
}

// A key pair made for this test only; nothing of it outlives the test.
class SigningKey {
public:
    enum class Form { prehashed, legacy };

    SigningKey() { run_or_throw({"minisign", "-G", "-W", "-f", "-p", pub().string(), "-s", sec().string()}); }
    // The updater's public key setting: the base64 of the public key file.
    std::string public_key_setting() const { return base64(read_file(pub())); }
    // The signature file's text.
    // The trusted comment, when given, replaces minisign's own.
    std::string signature_file(const std::filesystem::path& file, Form form,
                               const std::string& trusted_comment = {}) const {
        const auto sig = dir_ / "file.minisig";
        std::vector<std::string> argv{"minisign", "-S", "-s", sec().string(), "-m", file.string(), "-x", sig.string()};
        if (form == Form::legacy) argv.push_back("-l");
        if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
        run_or_throw(argv);
        return read_file(sig);
    }
    // The manifest's "signature": the base64 of the signature file.
    std::string sign(const std::filesystem::path& file, Form form, const std::string& trusted_comment = {}) const {
        return base64(signature_file(file, form, trusted_comment));
    }

private:
    std::filesystem::path pub() const { return dir_ / "key.pub"; }
    std::filesystem::path sec() const { return dir_ / "key.sec"; }
    TempDir dir_;
};

// A ZIP archive made by python's zipfile, from (name, content) pairs; a content of "->target"
// makes a symbolic link. `scratch` holds the working files for the time of the call.
inline std::string make_zip(const std::filesystem::path& scratch,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto listing = scratch / "entries.txt";
    std::string text;
    for (const auto& [name, content] : entries) text += name + "\n" + base64(content) + "\n";
    write_file(listing, text);
    const auto out = scratch / "archive.zip";
    const std::string script = R"(
import base64, sys, zipfile
lines = open(sys.argv[1]).read().splitlines()
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for name, data in zip(lines[0::2], lines[1::2]):
        data = base64.b64decode(data)
        info = zipfile.ZipInfo(name)
        if data.startswith(b"->"):
            info.external_attr = 0o120777 << 16
            data = data[2:]
        else:
            info.external_attr = 0o644 << 16
        z.writestr(info, data)
)";
    run_or_throw({"/usr/bin/python3", "-c", script, listing.string(), out.string()});
    std::string bytes = read_file(out);
    std::filesystem::remove(out);
    std::filesystem::remove(listing);
    return bytes;
}

class ReleaseServer {
public:
    ReleaseServer() {
        const auto tests = source_dir() / "app" / "updater" / "tests";
        run_or_throw({(tests / "make_test_ca.sh").string(), dir_.path().string()});
        set_routes(nlohmann::json::object());
        std::vector<std::string> argv{"/usr/bin/python3", (tests / "release_server.py").string(), dir_.path().string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            throw std::runtime_error("cannot start the release server");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "port")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the release server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = read_file(dir_ / "port");
    }
    ~ReleaseServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
    std::string plain_url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    std::filesystem::path folder() const { return dir_.path(); }

    void put(const std::string& name, const std::string& bytes) const { write_file(dir_ / name, bytes); }
    // Replaced whole; the server reads it on every request.
    void set_routes(const nlohmann::json& routes) const {
        write_file(dir_ / "routes.tmp", routes.dump());
        std::filesystem::rename(dir_ / "routes.tmp", dir_ / "routes.json");
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        if (!std::filesystem::exists(dir_ / "requests.log")) return paths;
        std::istringstream lines(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(lines, line);) paths.push_back(line);
        return paths;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace vorneth::testing
