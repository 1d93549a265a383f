/*
 * Signs a file with the minisign tool and checks that verify_minisign accepts the result in both
 * signature forms, then refuses each altered key, signature or data. The altered inputs all derive
 * from one good key and one good signature, so a refusal is due to the change. Key and signature
 * are passed as base64 of a whole file whose own lines hold base64 again, so an edit has to unwrap
 * one or both layers and wrap them up afterwards.
 */
#include <gtest/gtest.h>

#include "app/updater/minisign.h"
#include "app/updater/tests/release_fixture.h"

namespace vorneth {
namespace {

using testing::base64;
using testing::failure_of;
using testing::SigningKey;

// Line `index` of a key or signature file, its base64 bytes changed by `change`.
std::string with_line_bytes(const std::string& file, std::size_t index,
                            const std::function<void(std::string&)>& change) {
    // `index` counts from 0 and must name an existing line; the cases below use 1, the base64 line
    // under the first comment.
    std::vector<std::string> lines;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Decoded bytes are fewer than their base64 characters, so a buffer as long as the line is
    // enough; `length` then cuts it to size.
    std::string bytes(lines[index].size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), lines[index].data(),
                      lines[index].size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    change(bytes);
    lines[index] = base64(bytes);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(Minisign, ChecksBothFormsAndRefusesEveryChange) {
    SigningKey key;
    testing::TempDir dir;
    const std::string data = "release bytes\n";
    testing::write_file(dir / "release", data);
    const std::string pub = key.public_key_setting();
    // The file on disk and `data` hold the same bytes: the tool signs the file, the verifier gets
    // the string.
    for (auto form : {SigningKey::Form::prehashed, SigningKey::Form::legacy}) {
        EXPECT_NO_THROW(verify_minisign(pub, key.sign(dir / "release", form), data));
    }

    // Kept as plain text, not base64, so the cases can edit it before wrapping it.
    const std::string sig = key.signature_file(dir / "release", SigningKey::Form::prehashed);
    // Undoes the outer base64 of the key setting once, giving the key file's text for
    // with_line_bytes.
    std::string pub_text(pub.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(pub_text.data()), pub_text.size(), pub.data(), pub.size(),
                      nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    pub_text.resize(length);

    std::string other_comment = sig;
    // The leading newline keeps the search off the "untrusted comment: " line. The pattern is 18
    // characters long, so the x lands at the start of the comment's text.
    other_comment.insert(other_comment.find("\ntrusted comment: ") + 18, "x");
    std::string no_trusted_comment = sig;
    // Skips the newline and swaps seven letters for seven, so only the line's prefix stops
    // matching.
    no_trusted_comment.replace(no_trusted_comment.find("\ntrusted comment: ") + 1, 7, "TRUSTED");

    struct Case {
        const char* name;
        std::string public_key;
        std::string signature;
        std::string data;
        std::string failure;
    };
    // The algorithm is the first two bytes of the decoded line, hence the edits to b[0] and b[1].
    // A changed trusted comment fails because minisign signs it together with the signature. In
    // the last row the bytes ff fe are not valid UTF-8, and their base64 is the `//4=` in the
    // message.
    const std::vector<Case> cases{
        {"other data", pub, base64(sig), data + "!", "The signature verification failed"},
        {"other trusted comment", pub, base64(other_comment), data, "The signature verification failed"},
        {"signature algorithm", pub, base64(with_line_bytes(sig, 1, [](std::string& b) { b[0] = 'X'; })), data,
         "This signature algorithm is not supported by this implementation"},
        {"key algorithm", base64(with_line_bytes(pub_text, 1, [](std::string& b) { b[1] = 'x'; })), base64(sig), data,
         "This signature algorithm is not supported by this implementation"},
        {"short key", base64(with_line_bytes(pub_text, 1, [](std::string& b) { b.pop_back(); })), base64(sig), data,
         "Invalid encoding in minisign data"},
        {"key not base64", "not base64!", base64(sig), data, "Invalid encoding in minisign data"},
        {"no trusted comment", pub, base64(no_trusted_comment), data, "Invalid encoding in minisign data"},
        {"signature not base64", pub, "%%%", data, "invalid base64 in the signature `%%%`"},
        {"signature not text", pub, base64("\xff\xfe"), data, "failed to read the signature `//4=` as text"},
    };
    for (const Case& c : cases) {
        const auto text = failure_of([&] { verify_minisign(c.public_key, c.signature, c.data); });
        EXPECT_EQ(text.rfind(c.failure, 0), 0u) << c.name << ": " << text;
    }
}

}  // namespace
}  // namespace vorneth
