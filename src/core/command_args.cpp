/*
 * Reads single arguments out of a command's JSON and words the error when one does not fit. The
 * readers share lookup, and differ in what absence means: the optional ones return their fallback,
 * the required one fails. Error texts are built in layers, with missing_key or unexpected_type
 * giving the reason and invalid_args naming the argument and command around it.
 */
#include "core/command_args.h"

#include <cstdio>

namespace {

// The pointer refers into args, so it is good only while args lives unchanged. Arguments that are
// not an object count as having no keys.
const nlohmann::json* lookup(const nlohmann::json& args, std::string_view arg) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(arg));
    return it == args.end() ? nullptr : &*it;
}

// Seventeen significant digits are enough to identify any double exactly, so 0.1 shows as
// 0.10000000000000001.
std::string float_text(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    // A whole number such as 3 prints without a point and becomes "3.0", to tell it from an
    // integer. The "n" in the set leaves "nan" and "inf" alone.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view arg, std::string_view reason) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view arg) {
    return "command " + std::string(command) + " missing required key " + std::string(arg);
}

std::string unexpected_type(const nlohmann::json& value, std::string_view expected) {
    std::string what;
    switch (value.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + std::to_string(value.get<uint64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_integer: what = "integer `" + std::to_string(value.get<int64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + float_text(value.get<double>()) + "`"; break;
    // dump() adds the quotes and escapes, so a quote or line break inside the value cannot blur
    // the message.
    case nlohmann::json::value_t::string: what = "string " + nlohmann::json(value.get<std::string>()).dump(); break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "value"; break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

Result<bool> optional_bool_arg(const nlohmann::json& args, std::string_view command, std::string_view arg,
                               bool fallback) {
    const auto* v = lookup(args, arg);
    // An explicit null counts the same as an absent key.
    if (!v || v->is_null()) return fallback;
    if (!v->is_boolean()) return Result<bool>::fail(invalid_args(command, arg, unexpected_type(*v, "a boolean")));
    return v->get<bool>();
}

Result<uint64_t> optional_u64_arg(const nlohmann::json& args, std::string_view command, std::string_view arg,
                                  uint64_t fallback) {
    const auto* v = lookup(args, arg);
    if (!v || v->is_null()) return fallback;
    // Has to come before the next test, because is_number_integer is also true for unsigned
    // values.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer())  // only negative numbers land here
        return Result<uint64_t>::fail(invalid_args(
            command, arg, "invalid value: integer `" + std::to_string(v->get<int64_t>()) + "`, expected u64"));
    // Floats end here even when whole: 3.0 is refused as floating point `3.0`.
    return Result<uint64_t>::fail(invalid_args(command, arg, unexpected_type(*v, "u64")));
}

Result<std::string> required_string_arg(const nlohmann::json& args, std::string_view command,
                                        std::string_view arg) {
    const auto* v = lookup(args, arg);
    if (!v) return Result<std::string>::fail(invalid_args(command, arg, missing_key(command, arg)));
    // Unlike in the optional readers, null is a type error here. An empty string is accepted.
    if (!v->is_string()) return Result<std::string>::fail(invalid_args(command, arg, unexpected_type(*v, "a string")));
    return v->get<std::string>();
}
