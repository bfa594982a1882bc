// What the bridge does with one message from the page, apart from WebKit:
// checking the per-run token, reading the call, and sending it to the
// framework, a plugin or the program's command handler.
//
// The page posts [token, payload]: the token is checked first, on its own,
// and only a message that carries it has its payload (the JSON text
// {"cmd": name, "args": {...}}) read at all, within size and depth limits,
// so that no other frame can make the window parse anything.
#pragma once

#include "shell/framework.h"

#include <optional>
#include <string>
#include <string_view>

struct BridgeMessage {
    std::string command;
    nlohmann::json args;
};

inline constexpr size_t kMaxBridgePayload = 4 * 1024 * 1024;
inline constexpr int kMaxBridgeNesting = 32;

// The payload of a message whose token matched; errors name what is wrong.
Result<BridgeMessage> parse_bridge_payload(std::string_view text);

// Compares in constant time, so the token cannot be guessed byte by byte.
bool token_matches(std::string_view expected, std::string_view given);

// "plugin:<set>|<command>" split into its two names.
struct PluginCommand {
    std::string set;
    std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

struct RouteContext {
    const AppContext* context;
    const std::vector<Plugin>* plugins;
    CommandHandler handler;
    // The calling window's label and whether it shows our own content.
    std::string_view window_label;
    bool local_content;
};

// Answers through call.reply, now or later (task commands).
void route_call(const RouteContext& route, Invocation& call);

// The reply envelope the page's shim unpacks.
std::string answer_envelope(const Answer& answer);
