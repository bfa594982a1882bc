#include "shell/bridge_route.h"

#include <algorithm>
#include <exception>

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

std::string refused(std::string_view command) {
    return std::string(command) + " not allowed: the command is not in the permission set";
}

// The framework's own commands: only the application information queries
// the interface uses are implemented.
std::optional<Answer> framework_command(const AppContext& ctx, const PluginCommand& pc) {
    if (pc.set != "app") return std::nullopt;
    if (pc.command == "name") return Answer::of(std::string(ctx.package.product_name));
    if (pc.command == "version") return Answer::of(std::string(ctx.package.version));
    if (pc.command == "identifier") return Answer::of(std::string(ctx.package.identifier));
    return std::nullopt;
}

// Counts brackets outside strings; linear, and stops at the first level
// past the limit.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// JSON.stringify writes a string's unpaired UTF-16 surrogate as a \uXXXX
// escape, which no UTF-8 text can hold, so the parser refuses the whole
// message. Each such escape becomes U+FFFD here; nothing when there is none.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
    std::string out(text);
    bool found = false;
    bool in_string = false;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < out.size()) {
            if (out[i + 1] != 'u') {
                ++i;
                continue;
            }
            const int unit = hex4(out, i + 2);
            if (unit < 0) {
                ++i;
                continue;
            }
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (high && i + 8 <= out.size() && out.compare(i + 6, 2, "\\u") == 0) {
                const int next = hex4(out, i + 8);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 11;  // a whole pair
                    continue;
                }
            }
            if (high || low) {
                out.replace(i + 2, 4, "FFFD");
                found = true;
            }
            i += 5;
        }
    }
    return found ? std::optional(std::move(out)) : std::nullopt;
}

}  // namespace

Result<BridgeMessage> parse_bridge_payload(std::string_view text) {
    using R = Result<BridgeMessage>;
    if (text.size() > kMaxBridgePayload)
        return R::fail("bridge message too large: " + std::to_string(text.size()) + " bytes, at most " +
                       std::to_string(kMaxBridgePayload));
    if (!nesting_within(text, kMaxBridgeNesting))
        return R::fail("bridge message nested too deeply: at most " + std::to_string(kMaxBridgeNesting) + " levels");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // A lone surrogate is the page's text, not a broken message: the
        // call fails in words, naming its command when it has one.
        if (const auto replaced = lone_surrogates_replaced(text)) {
            const auto j2 = nlohmann::json::parse(*replaced, nullptr, false);
            const auto cmd = j2.is_object() ? j2.find("cmd") : j2.end();
            const std::string why = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
            if (cmd != j2.end() && cmd->is_string())
                return R::fail("invalid args for command " + cmd->get<std::string>() + ": " + why);
            return R::fail("malformed bridge message: " + why);
        }
        return R::fail(std::string("malformed bridge message: ") + e.what());
    }
    if (!j.is_object()) return R::fail("malformed bridge message: expected an object");
    const auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return R::fail("malformed bridge message: no command name");
    BridgeMessage m{cmd->get<std::string>(), nlohmann::json::object()};
    if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
        if (!args->is_object()) return R::fail("invalid args for command " + m.command + ": expected an object");
        m.args = std::move(*args);
    }
    return m;
}

bool token_matches(std::string_view expected, std::string_view given) {
    if (expected.empty() || expected.size() != given.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    if (!name.starts_with(kPluginPrefix)) return std::nullopt;
    name.remove_prefix(kPluginPrefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

namespace {

// An exception from a plugin or the handler answers the call instead of
// unwinding through the GLib signal that delivered it (which would end the
// process).
template <class F>
void guarded(Invocation& call, F&& run) {
    const ReplyFn reply = call.reply;  // run may move the call's own
    try {
        run();
    } catch (const std::exception& e) {
        if (reply) reply(Answer::fail(call.command + " failed: " + e.what()));
    } catch (...) {
        if (reply) reply(Answer::fail(call.command + " failed: unknown error"));
    }
}

}  // namespace

void route_call(const RouteContext& route, Invocation& call) {
    if (call.command.starts_with(kPluginPrefix)) {
        const auto pc = parse_plugin_command(call.command);
        if (!pc || !route.local_content || route.window_label != route.context->window.label ||
            !permission_listed(pc->set, pc->command)) {
            call.reply(Answer::fail(refused(call.command)));
            return;
        }
        if (auto answer = framework_command(*route.context, *pc)) {
            call.reply(std::move(*answer));
            return;
        }
        const auto& plugins = *route.plugins;
        auto plugin = std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.set == pc->set; });
        if (plugin == plugins.end() || !plugin->handle) {
            call.reply(Answer::fail(call.command + " is not available in this program"));
            return;
        }
        guarded(call, [&] { plugin->handle(pc->command, call); });
        return;
    }
    // The program's own commands are not limited by the permission set, but
    // they are still only for our own page in the main window.
    if (!route.local_content || route.window_label != route.context->window.label) {
        call.reply(Answer::fail("command " + call.command + " refused: not called from the application's page"));
        return;
    }
    guarded(call, [&] {
        if (!route.handler || !route.handler(call)) call.reply(Answer::fail("Command " + call.command + " not found"));
    });
}

std::string answer_envelope(const Answer& answer) {
    nlohmann::ordered_json env;
    env["ok"] = answer.ok;
    if (answer.ok)
        env["value"] = answer.value;
    else
        env["error"] = answer.error;
    // Invalid UTF-8 in a text (a file name, a tool's output) must not turn
    // an answer into an exception.
    return env.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
