/*
 * Drives the opener plugin through its command handler, with a launcher that records URIs instead
 * of starting anything. The reply callback stores the plugin's Answer and the launcher's done
 * callback feeds back success or a preset failure, so a test can compare what the page is told
 * with what reached the desktop. Both callbacks have to run before handle returns, because the
 * answer is read right after it.
 */
#include "shell/opener_plugin.h"

#include "core/builtin_config.h"

#include <gtest/gtest.h>

namespace {

struct Harness {
    std::vector<std::string> launched;
    std::optional<std::string> launch_failure;
    Plugin plugin;

    // The launcher captures this, so a Harness must stay where it was built. It reads
    // launch_failure at launch time, which lets a test set it after construction.
    Harness()
        : plugin(opener_plugin({build_app_context().opener_scope, [this](const std::string& uri, LaunchDone done) {
                                    launched.push_back(uri);
                                    done(launch_failure ? Result<bool>::fail(*launch_failure) : Result<bool>(true));
                                }})) {}

    Answer call(const std::string& command, nlohmann::json args) {
        // Starts as a failure, so a command that never replies shows up as "no answer".
        Answer out = Answer::fail("no answer");
        Invocation inv{"plugin:opener|" + command, std::move(args), AppHandle{}, [&](Answer a) { out = std::move(a); }};
        plugin.handle(command, inv);
        return out;
    }
};

TEST(OpenerPlugin, OpensOnlyMailTelephoneAndWebLinks) {
    struct Case {
        const char* url;
        bool opened;
    };
    // The upper-case HTTPS entry shows that the scheme's case does not matter; "https:example.org"
    // fails for lack of the slashes, and a blank or newline spoils an otherwise good link.
    const Case cases[] = {
        {"mailto:support@tesmora.example?subject=TesmoraVPN%20support", true},
        {"tel:+15550100", true},
        {"https://www.tesmora.example/support#stealth", true},
        {"http://example.org/", true},
        {"HTTPS://www.tesmora.example/privacy", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>1</script>", false},
        {"ftp://example.org/", false},
        {"smb://server/share", false},
        {"app://localhost/", false},
        {"mailto", false},
        {"https:example.org", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Harness h;
        const Answer a = h.call("open_url", {{"url", c.url}});
        EXPECT_EQ(a.ok, c.opened) << c.url << ": " << a.error;
        EXPECT_EQ(h.launched.size(), c.opened ? 1u : 0u) << c.url;
        if (!c.opened) {
            EXPECT_EQ(a.error, std::string("url not allowed by the opener scope: ") + c.url);
        } else {
            EXPECT_EQ(h.launched[0], c.url);
            EXPECT_TRUE(a.value.is_null());
        }
    }
}

TEST(OpenerPlugin, ReportsWhatTheDesktopCouldNotOpen) {
    Harness h;
    h.launch_failure = "no default application for x-scheme-handler/mailto";
    EXPECT_EQ(h.call("open_url", {{"url", "mailto:a@b.example"}}).error,
              "failed to open mailto:a@b.example: no default application for x-scheme-handler/mailto");
}

TEST(OpenerPlugin, RefusesAChosenProgramAndOtherCommands) {
    Harness h;
    EXPECT_FALSE(h.call("open_url", {{"url", "https://example.org/"}, {"with", "/bin/sh"}}).ok);
    EXPECT_EQ(h.call("open_url", nlohmann::json::object()).error,
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_EQ(h.call("reveal_item_in_dir", {{"path", "/etc"}}).error,
              "plugin:opener|reveal_item_in_dir is not available in this program");
    // One harness served the three calls, so this covers them together.
    EXPECT_TRUE(h.launched.empty());
}

}  // namespace
