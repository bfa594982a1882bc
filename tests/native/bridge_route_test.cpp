/*
 * Follows a bridge call from message text to answer text: parsing and its error wording, the token
 * comparison, the splitting of plugin command names, routing and the JSON envelope. The routing
 * tests go through Harness, which gives route_call a context, the test's own plugins and a static
 * handler, then returns whatever the reply callback captured. Names of the plugin form are held to
 * the permission set and answered from the context or by a plugin, while other names go to the
 * handler if the call came from the local page.
 */
#include "shell/bridge_route.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(BridgeRoute, PayloadOfAMessageWithTheToken) {
    auto m = parse_bridge_payload(R"({"cmd":"plugin:app|version","args":{"a":1}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->command, "plugin:app|version");
    EXPECT_EQ(m->args["a"], 1);
    // Missing args and null args both come out as an empty-handed object, so a command body can
    // look up keys without first checking the type.
    EXPECT_TRUE(parse_bridge_payload(R"({"cmd":"x"})")->args.is_object());
    EXPECT_TRUE(parse_bridge_payload(R"({"cmd":"x","args":null})")->args.is_object());
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parse_bridge_payload(R"({"cmd":"x","args":{"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"{{"}})"));

    // Each failure says what is wrong with the call.
    struct Case {
        std::string text;
        // Only the start is compared, because the JSON library's own description follows the
        // prefix in the parse errors.
        std::string error_starts;
    };
    // The limits are crossed by small margins: 40 nested arrays against 32 levels, and one byte
    // over 4 MiB, 4194304 + 1 = 4194305. The oversized text is all spaces, so the size error has
    // to win over the parse error that blank input would give.
    const Case cases[] = {
        {"", "malformed bridge message: [json.exception.parse_error"},
        {"not json", "malformed bridge message: [json.exception.parse_error"},
        {"[]", "malformed bridge message: expected an object"},
        {R"({"args":{}})", "malformed bridge message: no command name"},
        {R"({"cmd":1})", "malformed bridge message: no command name"},
        {R"({"cmd":"x","args":[1]})", "invalid args for command x: expected an object"},
        {R"({"cmd":"x","args":"a"})", "invalid args for command x: expected an object"},
        {R"({"cmd":"x","args":{"deep":)" + std::string(40, '[') + std::string(40, ']') + "}}",
         "bridge message nested too deeply: at most 32 levels"},
        {std::string(kMaxBridgePayload + 1, ' '), "bridge message too large: 4194305 bytes, at most 4194304"},
    };
    for (const auto& c : cases) {
        auto r = parse_bridge_payload(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 40);
        EXPECT_TRUE(r.error().starts_with(c.error_starts)) << r.error();
    }
    // The depth check runs before the parser ever sees the text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A parser that recursed through 100000 levels could run out of stack, so the order of the two
    // checks matters here, not just the message.
    EXPECT_EQ(parse_bridge_payload(deep).error(), "bridge message nested too deeply: at most 32 levels");
}

// JSON.stringify keeps a lone surrogate of a JavaScript string as an escape
// no UTF-8 text can hold: the call fails in words, never the parser's.
TEST(BridgeRoute, ATextWithALoneSurrogateFailsItsCallInWords) {
    const std::string why = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
    struct Case {
        std::string text;
        std::string error;  // empty: parsed
    };
    const Case cases[] = {
        {R"({"cmd":"connect","args":{"password":"a\ud800b"}})", "invalid args for command connect: " + why},
        {R"({"cmd":"connect","args":{"password":"\uDC00"}})", "invalid args for command connect: " + why},
        {R"({"cmd":"connect","args":{"p":"\udc00\ud800"}})", "invalid args for command connect: " + why},
        {R"({"cmd":"connect","args":{"p":"x\ud83d"}})", "invalid args for command connect: " + why},
        {R"({"cmd":"connect","args":{"p":"\ud83d\u0041"}})", "invalid args for command connect: " + why},
        {R"({"cmd":"connect","args":{"p":"\ud800"})", "malformed bridge message: " + why},
        {R"({"cmd":"connect","args":{"p":"\ud83d\ude00"}})", ""},  // a pair is one character
        {R"({"cmd":"connect","args":{"p":"\\ud800"}})", ""},        // an escaped backslash, then text
    };
    for (const auto& c : cases) {
        auto r = parse_bridge_payload(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(BridgeRoute, TokenMustMatchWhole) {
    EXPECT_TRUE(token_matches("abc123", "abc123"));
    EXPECT_FALSE(token_matches("abc123", "abc12"));
    EXPECT_FALSE(token_matches("abc123", "abc1234"));
    EXPECT_FALSE(token_matches("abc123", "ABC123"));
    // Two empty strings are equal yet don't match, so a token that was never set can't let a call
    // through.
    EXPECT_FALSE(token_matches("", ""));
}

TEST(BridgeRoute, PluginCommandNames) {
    EXPECT_EQ(parse_plugin_command("plugin:http|fetch_send")->set, "http");
    EXPECT_EQ(parse_plugin_command("plugin:http|fetch_send")->command, "fetch_send");
    // Both parts have to be non-empty, the bar has to be present and the prefix is case-sensitive.
    for (const char* bad : {"connect_wireguard", "plugin:", "plugin:|x", "plugin:app|", "plugin:app", "Plugin:app|name"})
        EXPECT_FALSE(parse_plugin_command(bad)) << bad;
}

// Runs calls through route_call as the window would. The handler is a static function without
// access to the object, so it finds its harness through current, which call sets each time; two
// harnesses must not route at the same moment.
struct Harness {
    AppContext context = build_app_context();
    std::vector<Plugin> plugins;
    std::vector<std::string> seen;  // commands the program's handler saw
    static inline Harness* current = nullptr;

    static bool handler(Invocation& call) {
        current->seen.push_back(call.command);
        if (call.command == "throwing_command") throw std::runtime_error("boom");
        // Returning false without replying tells the router that the name is unknown, and the
        // router then writes the "not found" answer itself.
        if (call.command != "generate_wg_keys") return false;
        call.reply(Answer::of("keys"));
        return true;
    }

    Answer call(std::string command, std::string_view label = "main", bool local = true) {
        current = this;
        // The starting value makes a route that never replies show up as a failure with its own
        // text. The reply writes to this local by reference, so it has to arrive before call
        // returns.
        Answer out = Answer::fail("no answer");
        Invocation inv{std::move(command), nlohmann::json::object(), AppHandle{}, [&](Answer a) { out = std::move(a); }};
        route_call(RouteContext{&context, &plugins, handler, label, local}, inv);
        return out;
    }
};

TEST(BridgeRoute, FrameworkQueriesAnswerFromTheContext) {
    Harness h;
    EXPECT_EQ(h.call("plugin:app|version").value, "0.2.99");
    EXPECT_EQ(h.call("plugin:app|name").value, "TesmoraVPN");
    EXPECT_EQ(h.call("plugin:app|identifier").value, std::string(h.context.package.identifier));
}

TEST(BridgeRoute, RefusalsNeverReachAPluginOrTheHandler) {
    Harness h;
    int plugin_calls = 0;
    h.plugins.push_back({"opener", "", [&](std::string_view command, Invocation& c) {
                             // The plugin receives the bare command, with the plugin prefix and
                             // the set name already removed.
                             EXPECT_EQ(command, "open_url");
                             ++plugin_calls;
                             c.reply(Answer::of(nullptr));
                         }});
    struct Case { std::string command; std::string_view label; bool local; std::string error; };
    const Case cases[] = {
        {"plugin:opener|open_path", "main", true, "plugin:opener|open_path not allowed: the command is not in the permission set"},
        {"plugin:fs|read_file", "main", true, "plugin:fs|read_file not allowed: the command is not in the permission set"},
        {"plugin:opener|open_url", "main", false, "plugin:opener|open_url not allowed: the command is not in the permission set"},
        {"plugin:app|version", "other", true, "plugin:app|version not allowed: the command is not in the permission set"},
        {"plugin:app|bundle_type", "main", true, "plugin:app|bundle_type is not available in this program"},
        {"plugin:http|fetch", "main", true, "plugin:http|fetch is not available in this program"},
        {"generate_wg_keys", "main", false, "command generate_wg_keys refused: not called from the application's page"},
        {"no_such_command", "main", true, "Command no_such_command not found"},
        {"Generate_wg_keys", "main", true, "Command Generate_wg_keys not found"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.command, c.label, c.local);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.error, c.error);
    }
    EXPECT_EQ(plugin_calls, 0);
    // Only unprefixed names from the local page get as far as the handler. The refused
    // generate_wg_keys call is absent from the list, which shows that its origin was checked
    // before the handler ran.
    EXPECT_EQ(h.seen, (std::vector<std::string>{"no_such_command", "Generate_wg_keys"}));

    // The same plugin and handler do answer when the call is allowed, so the zero count above
    // comes from the refusals and not from a harness that is wired wrongly.
    EXPECT_TRUE(h.call("plugin:opener|open_url").ok);
    EXPECT_EQ(plugin_calls, 1);
    EXPECT_EQ(h.call("generate_wg_keys").value, "keys");
}

// A throw in a plugin or in the program's handler answers the call; it must
// not unwind into the GLib signal that delivered it.
TEST(BridgeRoute, AThrowingPluginOrHandlerAnswersAFailure) {
    Harness h;
    h.plugins.push_back({"opener", "", [](std::string_view, Invocation&) { throw std::runtime_error("no launcher"); }});
    // An int is not a std::exception, so this needs a catch-all and has no message to pass on,
    // hence "unknown error".
    h.plugins.push_back({"http", "", [](std::string_view, Invocation&) { throw 7; }});
    EXPECT_EQ(h.call("plugin:opener|open_url").error, "plugin:opener|open_url failed: no launcher");
    EXPECT_EQ(h.call("plugin:http|fetch").error, "plugin:http|fetch failed: unknown error");
    EXPECT_EQ(h.call("throwing_command").error, "throwing_command failed: boom");
}

TEST(BridgeRoute, EnvelopeSurvivesInvalidUtf8) {
    // Key b stays ahead of a, so the envelope keeps insertion order instead of sorting.
    EXPECT_EQ(answer_envelope(Answer::of(nlohmann::ordered_json{{"b", 1}, {"a", 2}})), R"({"ok":true,"value":{"b":1,"a":2}})");
    // The byte 0xFF can't occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD. A strict
    // dump would throw here and the call would get no answer.
    EXPECT_EQ(answer_envelope(Answer::fail("bad \xff byte")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
