/*
 * Covers the readers that take one named argument out of a command's JSON args. Each returns
 * either a value or an error text that names both the argument and the command, and the tests
 * compare that text in full. The optional readers treat a missing key and null alike and use the
 * caller's default, while the required reader refuses both with different messages.
 */
#include "core/command_args.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(CommandArgs, OptionalUnsignedTakesDefaultOrRefusesWithTheDecoderText) {
    struct Case { const char* args; bool ok; uint64_t value; const char* error; };
    // The default is 8 in these rows, so a result of 8 means that the key was absent or null. An
    // explicit 0 is kept, and a value of the wrong type is refused, not converted or replaced by
    // the default.
    const Case cases[] = {
        {R"({})", true, 8, ""},
        {R"({"timeoutSecs":null})", true, 8, ""},
        {R"({"timeoutSecs":0})", true, 0, ""},
        {R"({"timeoutSecs":30})", true, 30, ""},
        {R"({"timeoutSecs":-1})", false, 0,
         "invalid args `timeoutSecs` for command `recovery_open`: invalid value: integer `-1`, expected u64"},
        {R"({"timeoutSecs":"5"})", false, 0,
         "invalid args `timeoutSecs` for command `recovery_open`: invalid type: string \"5\", expected u64"},
        {R"({"timeoutSecs":1.5})", false, 0,
         "invalid args `timeoutSecs` for command `recovery_open`: invalid type: floating point `1.5`, expected u64"},
        {R"({"timeoutSecs":true})", false, 0,
         "invalid args `timeoutSecs` for command `recovery_open`: invalid type: boolean `true`, expected u64"},
        // Only the exact wire name counts.
        {R"({"timeout_secs":3,"TimeoutSecs":4})", true, 8, ""},
    };
    for (const auto& c : cases) {
        auto r = optional_u64_arg(json::parse(c.args), "recovery_open", "timeoutSecs", 8);
        // A result holds a value or an error, so the test stops here on a mismatch before it reads
        // the wrong one.
        ASSERT_EQ(r.ok(), c.ok) << c.args;
        if (c.ok) {
            EXPECT_EQ(*r, c.value) << c.args;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.args;
        }
    }
}

TEST(CommandArgs, OptionalBooleansHaveTheirOwnDefaults) {
    // In rows where ok is false the value column is only a filler and is not compared.
    struct Case { const char* args; bool fallback; bool ok; bool value; };
    const Case cases[] = {
        {R"({})", true, true, true},            // recovery_close: releaseLock
        {R"({"releaseLock":null})", true, true, true},
        {R"({"releaseLock":false})", true, true, false},
        {R"({})", false, true, false},          // disconnect_wireguard: soft
        {R"({"releaseLock":"false"})", true, false, false},
        {R"({"releaseLock":0})", true, false, false},
    };
    for (const auto& c : cases) {
        auto r = optional_bool_arg(json::parse(c.args), "recovery_close", "releaseLock", c.fallback);
        ASSERT_EQ(r.ok(), c.ok) << c.args;
        if (c.ok) {
            EXPECT_EQ(*r, c.value) << c.args;
        }
    }
    // The argument and command names in the text come from the caller's parameters, shown here
    // with a second pair.
    EXPECT_EQ(optional_bool_arg(json::parse(R"({"soft":"yes"})"), "disconnect_wireguard", "soft", false).error(),
              "invalid args `soft` for command `disconnect_wireguard`: invalid type: string \"yes\", expected a boolean");
}

TEST(CommandArgs, RequiredText) {
    const auto cmd = "secure_credential_set";
    EXPECT_EQ(required_string_arg(json::parse(R"({"name":"access_token"})"), cmd, "value").error(),
              "invalid args `value` for command `secure_credential_set`: command secure_credential_set missing "
              "required key value");
    EXPECT_EQ(*required_string_arg(json::parse(R"({"value":""})"), cmd, "value"), "");  // the body judges emptiness
    // Null counts as a present value of the wrong type here, so the text differs from the one for
    // a missing key.
    EXPECT_EQ(required_string_arg(json::parse(R"({"value":null})"), cmd, "value").error(),
              "invalid args `value` for command `secure_credential_set`: invalid type: null, expected a string");
    EXPECT_EQ(required_string_arg(json::parse(R"({"value":["a"]})"), cmd, "value").error(),
              "invalid args `value` for command `secure_credential_set`: invalid type: sequence, expected a string");
}

}  // namespace
