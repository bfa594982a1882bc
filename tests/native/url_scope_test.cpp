/*
 * Checks which URLs a request may go to. A list of patterns is parsed into a scope, a URL is
 * parsed on its own, and the two meet in the scope check, so a URL can be refused either by its
 * parse or by the scope. The tests cover the built-in scope, the patterns that are accepted,
 * control bytes in URLs and the comparison of two origins.
 */
#include "shell/url_scope.h"

#include "core/builtin_config.h"
#include "deployment.h"

#include <gtest/gtest.h>

namespace {

// A URL that does not parse counts as not allowed. The parsed result owns the handle lent by
// get(), so it has to outlive the check.
bool allows(const HttpScope& scope, const std::string& url) {
    auto parsed = parse_request_url(url);
    return parsed && http_scope_allows(scope, parsed.value().get());
}

// A test port of 0 means none is set, and the host is left bare; otherwise the port is appended so
// that the URLs fit the built-in patterns.
std::string host_port(std::string_view host) {
    std::string s(host);
    if (deployment::kTestPort != 0) s += ":" + std::to_string(deployment::kTestPort);
    return s;
}

TEST(UrlScope, BuiltInScopeReachesOnlyTheTwoServiceHostsOverHttps) {
    auto scope = parse_http_scope(build_app_context().http_scope);
    ASSERT_TRUE(scope) << scope.error();
    const std::string api = host_port(deployment::kApiHost);
    const std::string site = host_port(deployment::kSiteHost);
    // Kept without the test port for the cases that append a port or a suffix of their own.
    const std::string bare_api(deployment::kApiHost);
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://" + api + "/api/v1/auth/login", true},
        {"https://" + site + "/", true},
        {"https://" + site, true},
        {"https://" + api + "/deep/path?q=1#frag", true},
        {"HTTPS://" + api + "/x", true},  // scheme and host in any case
        {"http://" + api + "/x", false},
        {"https://" + bare_api + ":8443/x", false},
        {"https://" + bare_api + ".evil.example/x", false},
        {"https://evil.example/" + bare_api, false},
        {"https://" + bare_api + "@evil.example/", false},
        {"https://user@" + api + "/", false},
        {"https://user:secret@" + api + "/", false},
        {"https://@" + api + "/", false},
        {"https://" + std::string(deployment::kCaptchaHost) + "/", false},
        {"wss://" + api + "/", false},
        {"https:///x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allows(scope.value(), c.url), c.allowed) << c.url;
}

TEST(UrlScope, DefaultPortIsTheOnlyPortOfAPatternWithoutOne) {
    const std::vector<std::string> patterns = {"https://api.example.net/**"};
    auto scope = parse_http_scope(patterns);
    ASSERT_TRUE(scope);
    EXPECT_TRUE(allows(scope.value(), "https://api.example.net:443/x"));
    EXPECT_FALSE(allows(scope.value(), "https://api.example.net:444/x"));
    EXPECT_FALSE(allows(scope.value(), "https://api.example.net./x"));
    // A percent-encoded host is read as the host it spells.
    EXPECT_TRUE(allows(scope.value(), "https://api%2Eexample.net/x"));
}

TEST(UrlScope, PatternsOtherThanHttpsOriginsAreRejected) {
    for (const char* bad : {"https://a.example/*", "http://a.example/**", "https://a.example/api/**",
                            "https://u@a.example/**", "https:///**", "a.example"}) {
        const std::vector<std::string> patterns = {bad};
        EXPECT_FALSE(parse_http_scope(patterns)) << bad;
    }
}

// The host is unchanged, so only the parse can refuse these: a CR or LF
// left in the path or query would split the request line on the wire.
TEST(UrlScope, ControlBytesAnywhereInAUrlAreRefused) {
    const std::vector<std::string> patterns = {"https://api.example.net/**"};
    auto scope = parse_http_scope(patterns);
    ASSERT_TRUE(scope);
    // The same kind of URL passes without a control byte, so the refusals below are due to the
    // inserted byte.
    ASSERT_TRUE(allows(scope.value(), "https://api.example.net/a?b=c#d"));
    const std::string bytes[] = {"\r", "\n", "\r\n", "\t", std::string(1, '\x01'), "\x1b", "\x1f", "\x7f"};
    // Each "@" marks where the bytes go: path, query, fragment, host, port, before the scheme and
    // at the very end. It is replaced, so none is left to be read as user info. Eight byte strings
    // in seven spots make 56 URLs.
    const std::string spots[] = {"https://api.example.net/a@/b",   "https://api.example.net/a?b=@",
                                 "https://api.example.net/a#@",    "https://api.example.net@/a",
                                 "https://api.example.net:443@/a", "@https://api.example.net/a",
                                 "https://api.example.net/a@"};
    for (const auto& spot : spots) {
        for (const auto& b : bytes) {
            std::string url = spot;
            url.replace(url.find('@'), 1, b);
            auto parsed = parse_request_url(url);
            ASSERT_FALSE(parsed) << url;
            EXPECT_EQ(parsed.error(), "invalid URL: it contains a control character") << url;
        }
    }
    EXPECT_TRUE(has_control_byte("\x7f"));
    // Percent-encoded CR and LF are ordinary characters here, and a space is the first byte above
    // the control range. Bytes from 0x80 up must pass too, though they are negative where char is
    // signed.
    EXPECT_FALSE(has_control_byte("https://api.example.net/%0D%0A~ \x80\xff"));
}

// Host case is ignored and a missing port equals 443, so the first two URLs share an origin
// although their paths differ.
TEST(UrlScope, SameOriginComparesSchemeHostAndPort) {
    auto a = parse_request_url("https://API.example.net/x");
    auto b = parse_request_url("https://api.example.net:443/y");
    auto c = parse_request_url("https://api.example.net:8443/x");
    auto d = parse_request_url("https://www.example.net/x");
    EXPECT_TRUE(same_origin(a.value().get(), b.value().get()));
    EXPECT_FALSE(same_origin(a.value().get(), c.value().get()));
    EXPECT_FALSE(same_origin(a.value().get(), d.value().get()));
}

}  // namespace
