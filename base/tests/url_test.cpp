#include "base/url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

const std::vector<std::string> kLinks = {
    "https://www.youtube.com/watch?v=abc",
    "https://www.www.example.com/x",
    "HTTPS://WWW.Example.COM:8080/",
    "  https://music.example.org  ",
    "https://ex\nample.com\t/",
    "http://münchen.de/",
    "https://xn--mnchen-3ya.de/",
    "https://faß.de/",
    "https://EXAMPLE.com./",
    "https://a..b/",
    "https://-foo-.com/",
    "https://%65xample.com/",
    "https://ex%20ample.com/",
    "https://exa mple.com",
    "https://exa<mple.com",
    "https://example.com:99999",
    "https://example.com:65535/",
    "https://example.com:/",
    "https://example.com:abc",
    "https://",
    "https://user@",
    "https://user:pass@host.example/",
    "http://a@b@c.example/",
    "http:example.com/path",
    "http:\\\\example.com\\x",
    "http:///example.com/",
    "http://192.168.0.1:80/",
    "http://0x7f.1/",
    "http://3232235521/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://1.2.3.09/",
    "http://0x100000000/",
    "http://1.2.3.4./",
    "http://foo.0x/",
    "http://[::1]:8080/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[::ffff:192.168.1.1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "ws://chat.example.com/",
    "not a link",
    "www.example.com/watch",
    "mailto:someone@example.com",
    "javascript:alert(1)",
    "data:text/plain,hi",
    "file:///home/u/a.mp3",
    "file://localhost/etc",
    "file://Server/share",
    "file://C:/x",
    "foo://Bär.Example/x",
    "foo://host:12/",
    "foo://:12/",
    "foo://ho st/",
    "foo:///path",
    "https://www./",
    "https://\xd9\xa1.com/",
    "https://\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.example/",
    "https://a\xd7\x90.com/",
    "https://a\xe2\x80\x8d"
    "b.com/",
    "https://a\xc2\xad"
    "b.com/",
    "https://\xef\xbc\xa1.com/",
};

// Node's URL parser is the reference: the hostname of each link, or null when it throws.
std::vector<nlohmann::json> node_hostnames(const std::vector<std::string>& links) {
    const std::string script =
        "for (const s of JSON.parse(process.argv[1])) {"
        "  let h = null; try { h = new URL(s).hostname; } catch {}"
        "  console.log(JSON.stringify(h)); }";
    std::string out;
    EXPECT_EQ(testing::run_program({"node", "-e", script, nlohmann::json(links).dump()}, &out), 0);
    std::vector<nlohmann::json> hosts;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        hosts.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    }
    return hosts;
}

TEST(ParseUrl, HostMatchesNodeUrlParser) {
    const auto expected = node_hostnames(kLinks);
    ASSERT_EQ(expected.size(), kLinks.size());
    for (std::size_t i = 0; i < kLinks.size(); ++i) {
        const auto url = parse_url(kLinks[i]);
        const nlohmann::json ours = url ? nlohmann::json(url->host.value_or("")) : nlohmann::json(nullptr);
        EXPECT_EQ(ours, expected[i]) << kLinks[i];
    }
}

// The in-place reading must never disagree with the parser: it answers only where the parser
// would give the same host, and it does answer for the common links of a library.
TEST(PlainWebHost, AnswersOnlyWhatTheParserGives) {
    std::vector<std::string> links = kLinks;
    links.insert(links.end(), {
                                  "http://example.com",     "https://m.youtube.com?v=1",
                                  "https://a-b.c0/#x",      "https://www.example.com/\tpath",
                                  "https://example.com.",   "https://.example.com/",
                                  "https://example.123/",   "https://example.0x1f/",
                                  "https://1.2.3.4/",       "https://xn--mnchen-3ya.de/",
                                  "https://ab.xn--p1ai/",   "https://xn--a.example/",
                                  "https://Example.com/",   "https://example.com:443/",
                                  "https://example.com\\x", "https://example.com ",
                                  " https://example.com",   "https:/example.com/",
                                  "https:///example.com/",  "HTTP://example.com/",
                                  "ftp://example.com/",
                              });
    for (const auto& link : links) {
        const auto plain = plain_web_host(link);
        if (!plain) continue;
        const auto url = parse_url(link);
        ASSERT_TRUE(url && url->host) << link;
        EXPECT_EQ(*plain, *url->host) << link;
    }
    const std::pair<const char*, const char*> answered[] = {
        {"https://www.youtube.com/watch?v=abc", "www.youtube.com"},
        {"http://example.com", "example.com"},
        {"https://m.youtube.com?v=1", "m.youtube.com"},
        {"https://a-b.c0/#x", "a-b.c0"},
    };
    for (const auto& [link, host] : answered) EXPECT_EQ(plain_web_host(link), host) << link;
    for (const char* link :
         {"https://example.com.", "https://example.123/", "https://example.0x1f/", "https://ab.xn--p1ai/",
          "https://xn--a.example/", "https://example.com:443/", "https://example.com "}) {
        EXPECT_EQ(plain_web_host(link), std::nullopt) << link;
    }
}

TEST(ParseUrl, SchemeIsLowerCased) {
    EXPECT_EQ(parse_url(" HTTPS://x.example/")->scheme, "https");
    EXPECT_EQ(parse_url("Foo+Bar.1-2:x")->scheme, "foo+bar.1-2");
    EXPECT_EQ(parse_url("mailto:a@b")->host, std::nullopt);
}

}  // namespace
}  // namespace vorneth

namespace vorneth {
namespace {

// Path and query of http(s) links against Node's parser (its pathname and search).
TEST(ParseUrl, PathAndQueryMatchNodeUrlParser) {
    const std::vector<std::string> links = {
        "https://www.example.com/watch?v=abc&t=1",
        "http://example.com",
        "HTTPS://Example.COM/a/b/../c/./d?",
        "https://example.com/a b/\"q\"/<x>?q=a b'c\"",
        "https://example.com\\x\\y?z#frag",
        "https://example.com/%2e%2E/a/%2e/b/..",
        "https://example.com/caf\xc3\xa9?\xc3\xa9=1",
        "https://example.com/a/..",
        "https://example.com?only=query",
        "https://example.com/{`}",
    };
    const std::string script =
        "for (const s of JSON.parse(process.argv[1])) { const u = new URL(s);"
        "  console.log(JSON.stringify([u.pathname, u.search])); }";
    std::string out;
    ASSERT_EQ(testing::run_program({"node", "-e", script, nlohmann::json(links).dump()}, &out), 0);
    std::size_t start = 0;
    for (const auto& link : links) {
        const auto end = out.find('\n', start);
        const auto expected = nlohmann::json::parse(out.substr(start, end - start));
        start = end + 1;
        const auto url = parse_url(link);
        ASSERT_TRUE(url) << link;
        EXPECT_EQ(url->path, expected[0].get<std::string>()) << link;
        // Node writes "" for both no query and an empty one.
        const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
        EXPECT_EQ(search, expected[1].get<std::string>()) << link;
    }
}

}  // namespace
}  // namespace vorneth
