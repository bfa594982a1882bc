/*
 * Pins the values built into the program: the content security policy, the permission table, the
 * application context and the identifier. Expected hosts are put together from the deployment
 * constants, so a change of deployment carries through, while directive order, table size and
 * window measures are written out and have to be changed here on purpose. The policy is tested in
 * two steps, first the base text and then the script hashes that page_policy adds to it.
 */
#include "core/builtin_config.h"
#include "deployment.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }

TEST(AppConfig, PolicyHasEveryDirectiveInOrder) {
    if (deployment::kTestPort != 0) GTEST_SKIP() << "test builds add a port to every host";
    const std::string site = https(deployment::kSiteHost), api = https(deployment::kApiHost),
                      captcha = https(deployment::kCaptchaHost);
    std::string echo;
    for (auto url : deployment::kIpEchoUrls) {
        std::string u(url);
        echo += " " + u.substr(0, u.find('/', 8));
    }
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; base-uri 'self'; object-src 'none'; form-action 'self'; "
              "img-src 'self' asset: data: https:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; frame-src " + site + " " + captcha + "; connect-src 'self' " + site + " " + api +
                  " " + captcha + echo + "; worker-src 'self' blob:");
}

TEST(AppConfig, PagePolicyListsEachScriptHashInScriptSrc) {
    const std::string_view hashes[] = {"AAA=", "BBB="};
    const auto policy = page_policy(content_security_policy(), hashes);
    EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; frame-src "), std::string::npos)
        << policy;
    // With no hashes the policy comes back unchanged, also when script-src is the last directive
    // and no semicolon follows it.
    EXPECT_EQ(page_policy("default-src 'self'; script-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

TEST(AppConfig, PermissionSetIsTheFixedTable) {
    const auto table = permission_table();
    EXPECT_EQ(table.size(), 116u);
    std::set<std::pair<std::string_view, std::string_view>> unique;
    // Inserting a repeated pair leaves the set smaller than the table, which the size comparison
    // then reports.
    for (const auto& e : table) unique.insert({e.set, e.command});
    EXPECT_EQ(unique.size(), table.size()) << "duplicate entry";

    struct Case { std::string_view set, command; bool listed = true; };
    const Case cases[] = {
        {"app", "version"}, {"http", "fetch_send"}, {"opener", "open_url"}, {"notification", "notify"},
        {"window", "title"}, {"app", "Version", false}, {"opener", "open_path", false},
        {"fs", "read_file", false}, {"shell", "execute", false}, {"http", "version", false},
    };
    // Set and command are matched as a pair: version is listed under app, yet http|version is not.
    for (const auto& c : cases) EXPECT_EQ(permission_listed(c.set, c.command), c.listed) << c.set << "|" << c.command;
}

TEST(AppConfig, ContextValues) {
    const AppContext c = build_app_context();
    EXPECT_EQ(c.package.product_name, "TesmoraVPN");
    EXPECT_EQ(c.package.version, "0.2.99");
    EXPECT_TRUE(c.package.identifier.ends_with(".desktop"));
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "TesmoraVPN");
    EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(420, 860));
    EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(380, 720));
    EXPECT_EQ(c.window.max_width, 520);
    EXPECT_FALSE(c.window.maximizable);
    EXPECT_TRUE(c.window.resizable && c.window.decorations && c.window.visible && c.window.focus);
    // At four bytes a pixel, 1024 bytes make 256 pixels.
    EXPECT_EQ(c.window_icon_rgba.size(), 1024u);
    EXPECT_EQ(c.http_scope, (std::vector<std::string>{https(deployment::kSiteHost) + "/**",
                                                      https(deployment::kApiHost) + "/**"}));
    EXPECT_EQ(c.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppConfig, IdentifierIsTheServiceDomainReversed) {
    // "tesmora.example" -> "example.tesmora.desktop"
    std::string reversed;
    std::string_view d = deployment::kServiceDomain;
    // Takes labels off the right end until nothing is left. For "tesmora.example" the dot is at 7,
    // so "example." is added first and "tesmora" remains; it has no dot, so it is added whole and
    // d becomes empty.
    while (!d.empty()) {
        const auto dot = d.rfind('.');
        const auto label = dot == std::string_view::npos ? d : d.substr(dot + 1);
        reversed += std::string(label) + ".";
        d = dot == std::string_view::npos ? std::string_view{} : d.substr(0, dot);
    }
    EXPECT_EQ(deployment::kIdentifier, reversed + "desktop");
}

}  // namespace
