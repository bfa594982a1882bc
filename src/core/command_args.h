// Taking a command's arguments from the page's JSON object, with the
// bridge's exact refusal texts.
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// "invalid args `{arg}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view arg, std::string_view reason);
// "command {command} missing required key {arg}"
std::string missing_key(std::string_view command, std::string_view arg);
// What a JSON decoder says of a value of the wrong type, e.g.
// "invalid type: string \"x\", expected u64".
std::string unexpected_type(const nlohmann::json& value, std::string_view expected);

// Absent or null takes the default.
Result<bool> optional_bool_arg(const nlohmann::json& args, std::string_view command, std::string_view arg,
                               bool fallback);
Result<uint64_t> optional_u64_arg(const nlohmann::json& args, std::string_view command, std::string_view arg,
                                  uint64_t fallback);
Result<std::string> required_string_arg(const nlohmann::json& args, std::string_view command,
                                        std::string_view arg);
