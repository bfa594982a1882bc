// Command lines of both modes: what the root scripts pass is understood
// exactly, and anything else is refused with a reason.
#include "cli.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// Local address and port first, then the remote ones. The closing timeout_sec=0 is the form that
// parses to no timeout at all.
const std::string kForward = "udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0";

TEST(WstunnelArgs, UpgradePathFromPrefix) {
    // Slashes at both ends are dropped, then one is put in front and "/events" behind, so
    // "//abc//" and "abc" both give "/abc/events". Slashes inside stay, as "/a/b" shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/abc", "/abc/events"},       {"abc", "/abc/events"},         {"/abc/", "/abc/events"},
        {"//abc//", "/abc/events"},    {"/a/b", "/a/b/events"},        {"/x.Y_z~9-", "/x.Y_z~9-/events"},
        {"/v1", "/v1/events"},
    };
    for (const auto& [prefix, path] : cases) {
        const auto got = wst::upgrade_path(prefix);
        ASSERT_TRUE(got) << prefix << ": " << got.error();
        EXPECT_EQ(*got, path) << prefix;
    }
    // Some of these have nothing left once the slashes are gone; others hold ".." or a character
    // outside the accepted set. "/..a" is refused as well, although ".." is only part of its
    // segment. The percent sign is refused too, so an encoded dot cannot stand in for a plain one.
    for (const std::string bad : {"", "/", "//", "/a/../b", "..", "/..a", "/a b", "/a?b", "/a%2e", "/a#b", "/ä", "/a\n"})
        EXPECT_FALSE(wst::upgrade_path(bad)) << "accepted \"" << bad << "\"";

    // Long prefixes are refused without a crash, at the cap and far past it.
    EXPECT_TRUE(wst::upgrade_path("/" + std::string(wst::kMaxPathPrefix - 1, 'a')));
    // The leading slash counts: size - 1 letters and the slash make exactly SIZE bytes. With the
    // cap at 1024, the line above passes 1024 bytes and the first case here has 1025.
    for (const size_t size : {wst::kMaxPathPrefix + 1, size_t{30000}, size_t{1} << 20}) {
        const auto got = wst::upgrade_path("/" + std::string(size - 1, 'a'));
        ASSERT_FALSE(got) << size;
        EXPECT_EQ(got.error(), "path prefix is longer than 1024 bytes");
    }
    // The same limit has to hold when the prefix arrives through either parser. The remaining
    // arguments are well formed, so the prefix is the only reason for a refusal.
    const std::string huge(30000, 'a');
    EXPECT_FALSE(wst::parse_client_args({"--http-upgrade-path-prefix", huge, "-L", kForward, "wss://203.0.113.5:443"}));
    EXPECT_FALSE(wst::parse_server_args({"--tls-certificate", "c.pem", "--tls-private-key", "k.pem",
                                         "--restrict-http-upgrade-path-prefix", huge, "--restrict-to",
                                         "127.0.0.1:51820", "wss://0.0.0.0:8443"}));
}

TEST(WstunnelArgs, ClientTakesTheScriptsCommandLine) {
    const auto plain = wst::parse_client_args(
        {"--http-upgrade-path-prefix", "/abc", "-L", kForward, "wss://203.0.113.5:443"});
    ASSERT_TRUE(plain) << plain.error();
    // No override was given, so the field stays empty and is not filled from the URL's host.
    EXPECT_EQ(plain->sni, "");
    EXPECT_EQ(plain->path, "/abc/events");
    EXPECT_EQ(plain->forward.local.host, "127.0.0.1");
    EXPECT_EQ(plain->forward.local.port, 41820);
    EXPECT_EQ(plain->forward.remote.host, "127.0.0.1");
    EXPECT_EQ(plain->forward.remote.port, 51820);
    // Zero seconds becomes an empty optional, not a stored 0; the second command line below shows
    // that 30 is kept as a number.
    EXPECT_FALSE(plain->forward.timeout_sec);
    EXPECT_EQ(plain->server.host, "203.0.113.5");
    EXPECT_EQ(plain->server.port, 443);

    const auto named = wst::parse_client_args({"--tls-sni-override", "stealth.example.com", "--http-upgrade-path-prefix",
                                               "/abc", "-L", "udp://127.0.0.1:41820:10.0.0.1:51820?timeout_sec=30",
                                               "wss://stealth.example.com"});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->sni, "stealth.example.com");
    EXPECT_EQ(named->server.host, "stealth.example.com");
    // This URL names no port, so 443 is the client's default.
    EXPECT_EQ(named->server.port, 443);
    EXPECT_EQ(named->forward.remote.host, "10.0.0.1");
    EXPECT_EQ(named->forward.timeout_sec, 30u);

    // The brackets are needed to separate the IPv6 address from the port and are gone from the
    // parsed host. A single closing slash is accepted, whereas a real path such as "/x" is refused
    // in the next test.
    const auto v6 = wst::parse_client_args({"--http-upgrade-path-prefix", "p", "-L", kForward, "wss://[2001:db8::1]:8443/"});
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->server.host, "2001:db8::1");
    EXPECT_EQ(v6->server.port, 8443);
}

TEST(WstunnelArgs, ClientRefusesBadArguments) {
    // The cases below replace entries by index: 1 is the prefix, 3 the forward and 4 the URL. The
    // same line is accepted in the test above, so one replaced entry is enough to explain a
    // refusal.
    const Args base = {"--http-upgrade-path-prefix", "/abc", "-L", kForward, "wss://203.0.113.5:443"};
    // Works on a copy, so the replacements do not add up from case to case.
    auto with = [&](size_t at, const std::string& value) {
        Args a = base;
        a[at] = value;
        return a;
    };
    // The first entries change which arguments are present, the later ones replace a single value.
    // Ports are tried on both sides of the valid range, 0 and 65536. "local name" shows that the
    // local end must be a numeric address, though a server may be given by name.
    const std::vector<std::pair<std::string, Args>> cases = {
        {"no arguments", {}},
        {"no prefix", {"-L", kForward, "wss://h:443"}},
        {"no -L", {"--http-upgrade-path-prefix", "/abc", "wss://h:443"}},
        {"no URL", {"--http-upgrade-path-prefix", "/abc", "-L", kForward}},
        {"two URLs", {"--http-upgrade-path-prefix", "/abc", "-L", kForward, "wss://a:1", "wss://b:2"}},
        {"prefix twice", {"--http-upgrade-path-prefix", "/a", "--http-upgrade-path-prefix", "/b", "-L", kForward, "wss://h"}},
        {"value missing", {"-L", kForward, "wss://h", "--http-upgrade-path-prefix"}},
        {"unknown option", {"--insecure", "--http-upgrade-path-prefix", "/abc", "-L", kForward, "wss://h"}},
        {"prefix with ..", with(1, "/../etc")},
        {"prefix with blank", with(1, "/a b")},
        {"tcp forward", with(3, "tcp://127.0.0.1:41820:127.0.0.1:51820")},
        {"three parts", with(3, "udp://127.0.0.1:41820:51820")},
        {"five parts", with(3, "udp://127.0.0.1:41820:127.0.0.1:51820:1")},
        {"port zero", with(3, "udp://127.0.0.1:0:127.0.0.1:51820")},
        {"port too big", with(3, "udp://127.0.0.1:41820:127.0.0.1:65536")},
        {"port not digits", with(3, "udp://127.0.0.1:4182x:127.0.0.1:51820")},
        {"local name", with(3, "udp://localhost:41820:127.0.0.1:51820")},
        {"bad remote", with(3, "udp://127.0.0.1:41820:a;b:51820")},
        {"other query", with(3, "udp://127.0.0.1:41820:127.0.0.1:51820?proxy_protocol")},
        {"bad timeout", with(3, "udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=-1")},
        {"two queries", with(3, kForward + "&x=1")},
        {"ws URL", with(4, "ws://203.0.113.5:443")},
        {"https URL", with(4, "https://203.0.113.5")},
        {"URL with path", with(4, "wss://203.0.113.5/x")},
        {"URL with user", with(4, "wss://u@203.0.113.5")},
        {"URL port zero", with(4, "wss://203.0.113.5:0")},
        {"URL empty host", with(4, "wss://:443")},
        {"URL bad host", with(4, "wss://a_b:443")},
    };
    for (const auto& [name, args] : cases) {
        const auto got = wst::parse_client_args(args);
        EXPECT_FALSE(got) << name;
        // The error exists only on a refusal, so it is read behind this check; each refusal must
        // carry a reason that can be shown.
        if (!got) {
            EXPECT_FALSE(got.error().empty()) << name;
        }
    }
    for (const std::string sni : {"", "a b", "-x", "a/b", "a..b"}) {
        Args a = base;
        // Put in front of the valid line, where the option and its value form a pair and the URL
        // remains the last argument. An override that is present but empty is refused, unlike one
        // left out.
        a.insert(a.begin(), {"--tls-sni-override", sni});
        EXPECT_FALSE(wst::parse_client_args(a)) << "SNI \"" << sni << "\"";
    }
}

TEST(WstunnelArgs, ServerArguments) {
    // A complete server line whose variations follow. Repeating --restrict-to is allowed and adds
    // a target each time, unlike the client's prefix, which may appear once.
    const Args ok = {"--tls-certificate", "c.pem", "--tls-private-key", "k.pem", "--restrict-http-upgrade-path-prefix",
                     "/abc", "--restrict-to", "127.0.0.1:51820", "--restrict-to", "10.0.0.1:51820",
                     "wss://0.0.0.0:8443"};
    const auto got = wst::parse_server_args(ok);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, "/abc/events");
    ASSERT_EQ(got->allowed.size(), 2u);
    // The second target is checked because it shows that a later option adds to the list and keeps
    // the order given.
    EXPECT_EQ(got->allowed[1].host, "10.0.0.1");
    EXPECT_EQ(got->listen.host, "0.0.0.0");
    EXPECT_EQ(got->listen.port, 8443);

    // Drops every occurrence of OPTION together with its value: ++i steps over the value and the
    // loop's own increment moves on. Removing "--restrict-to" therefore takes out both targets and
    // leaves 7 of the 11 arguments.
    auto without = [&](const std::string& option) {
        Args a;
        for (size_t i = 0; i < ok.size(); ++i) {
            if (ok[i] == option) ++i;
            else a.push_back(ok[i]);
        }
        return a;
    };
    EXPECT_FALSE(wst::parse_server_args(without("--restrict-to")));  // no open relay
    EXPECT_FALSE(wst::parse_server_args(without("--tls-certificate")));
    EXPECT_FALSE(wst::parse_server_args(without("--tls-private-key")));
    // The prefix is optional for the server, while the client refuses to start without one.
    EXPECT_TRUE(wst::parse_server_args(without("--restrict-http-upgrade-path-prefix")));
    for (const std::string url : {"wss://example.com:443", "ws://0.0.0.0:80", "wss://0.0.0.0", "wss://0.0.0.0:x"}) {
        Args a = ok;
        a.back() = url;
        EXPECT_FALSE(wst::parse_server_args(a)) << url;
    }
    Args bad_target = ok;
    // Entry 7 is the value of the first --restrict-to. A target needs a port as well as a host,
    // and one bad target refuses the whole line even though the second is valid.
    bad_target[7] = "127.0.0.1";
    EXPECT_FALSE(wst::parse_server_args(bad_target));
}

}  // namespace
