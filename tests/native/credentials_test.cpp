#include "credentials.h"

#include "deployment.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// The store-backed suites run only under tests/secret_service/run.sh, which
// announces what kind of store this process sees: "keyring" (a private bus
// with an unlocked test keyring), "absent" (a bus address where nothing
// listens) or "silent" (a bus that accepts and never answers).
namespace {

using nlohmann::json;

bool store_is(const char* kind) {
    const char* v = std::getenv("TESMORA_TEST_SECRET_STORE");
    return v && std::string(v) == kind;
}

Answer call(Answer (*body)(const json&, const AppHandle&), const char* args) {
    return body(json::parse(args), AppHandle{});
}

// Names and values that are refused before the store is reached; these
// run anywhere.
TEST(Credentials, RefusedBeforeTheStoreIsReached) {
    struct Case {
        Answer (*body)(const json&, const AppHandle&);
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {secure_credential_get_body, R"({"name":"ACCESS_TOKEN"})", "unsupported credential name"},
        {secure_credential_get_body, R"({"name":"access_token "})", "unsupported credential name"},
        {secure_credential_get_body, R"({"name":""})", "unsupported credential name"},
        {secure_credential_delete_body, R"({"name":"id_token"})", "unsupported credential name"},
        {secure_credential_set_body, R"({"name":"id_token","value":"x"})", "unsupported credential name"},
        // The empty-value check comes first, whatever the name.
        {secure_credential_set_body, R"({"name":"id_token","value":""})", "credential value cannot be empty"},
        {secure_credential_set_body, R"({"name":"access_token","value":""})", "credential value cannot be empty"},
        {secure_credential_set_body, R"({"name":"access_token"})",
         "invalid args `value` for command `secure_credential_set`: command secure_credential_set missing "
         "required key value"},
        {secure_credential_get_body, R"({})",
         "invalid args `name` for command `secure_credential_get`: command secure_credential_get missing "
         "required key name"},
        {secure_credential_delete_body, R"({"name":7})",
         "invalid args `name` for command `secure_credential_delete`: invalid type: integer `7`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        const Answer a = call(c.body, c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.error, c.error) << c.args;
    }
}

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!store_is("keyring")) GTEST_SKIP() << "no test keyring announced (run tests/secret_service/run.sh)";
        ASSERT_TRUE(secure_credential_delete(kAccessTokenName));
        ASSERT_TRUE(secure_credential_delete(kRefreshTokenName));
    }
};

// Looks the entry up by its two attributes alone, as any other Secret
// Service client would.
const SecretSchema kForeign = {
    "org.example.Other",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int entries_for(const char* account) {
    GError* error = nullptr;
    GList* found = secret_password_search_sync(&kForeign, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               deployment::kIdentifier.data(), "account", account, nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    const int n = static_cast<int>(g_list_length(found));
    g_list_free_full(found, g_object_unref);
    return n;
}

TEST_F(SecretService, CommandsStoreReadReplaceAndDelete) {
    EXPECT_EQ(call(secure_credential_get_body, R"({"name":"refresh_token"})").value, nullptr);

    Answer set = call(secure_credential_set_body, R"({"name":"access_token","value":"first.token"})");
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, nullptr);
    set = call(secure_credential_set_body, R"({"name":"access_token","value":"second.token"})");
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(entries_for("access_token"), 1) << "a second set replaces the entry";

    Answer got = call(secure_credential_get_body, R"({"name":"access_token"})");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, "second.token");
    // The two names are separate entries.
    EXPECT_EQ(call(secure_credential_get_body, R"({"name":"refresh_token"})").value, nullptr);

    // Filed under the application identifier and the name, readable by
    // another client.
    GError* error = nullptr;
    gchar* foreign = secret_password_lookup_sync(&kForeign, nullptr, &error, "service",
                                                 deployment::kIdentifier.data(), "account", "access_token", nullptr);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(foreign, nullptr);
    EXPECT_STREQ(foreign, "second.token");
    secret_password_free(foreign);

    Answer del = call(secure_credential_delete_body, R"({"name":"access_token"})");
    ASSERT_TRUE(del.ok) << del.error;
    EXPECT_EQ(del.value, nullptr);
    EXPECT_EQ(entries_for("access_token"), 0);
    got = call(secure_credential_get_body, R"({"name":"access_token"})");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, nullptr);
}

TEST_F(SecretService, DeletingWhatWasNeverStoredSucceeds) {
    for (const char* args : {R"({"name":"access_token"})", R"({"name":"refresh_token"})"}) {
        const Answer a = call(secure_credential_delete_body, args);
        EXPECT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, nullptr);
    }
}

TEST_F(SecretService, ValuesAreStoredAsGiven) {
    // Blanks are a value, and any UTF-8 text comes back byte for byte.
    for (const std::string& value : std::vector<std::string>{"   ", " padded token\n", "ünïcødé ✓", std::string(8192, 'x')}) {
        ASSERT_TRUE(secure_credential_set(kRefreshTokenName, value));
        auto got = secure_credential_get(kRefreshTokenName);
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(got.value().has_value());
        EXPECT_EQ(*got.value(), value);
    }
}

TEST(SecretStoreUnreachable, AnswersWithThePrefixedStoreError) {
    if (!store_is("absent")) GTEST_SKIP() << "no unreachable store announced (run tests/secret_service/run.sh)";
    const std::string open = "open secure credential store: ";
    struct Case {
        Answer (*body)(const json&, const AppHandle&);
        const char* args;
    };
    for (const Case& c : {Case{secure_credential_get_body, R"({"name":"access_token"})"},
                          Case{secure_credential_set_body, R"({"name":"refresh_token","value":"v"})"},
                          Case{secure_credential_delete_body, R"({"name":"access_token"})"}}) {
        const auto started = std::chrono::steady_clock::now();
        const Answer a = call(c.body, c.args);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.error.rfind(open, 0), 0u) << a.error;
        EXPECT_GT(a.error.size(), open.size()) << "the store's own text follows the prefix";
    }
    // The name and value checks still come first.
    EXPECT_EQ(call(secure_credential_get_body, R"({"name":"token"})").error, "unsupported credential name");
    EXPECT_EQ(call(secure_credential_set_body, R"({"name":"access_token","value":""})").error,
              "credential value cannot be empty");
}

TEST(SecretStoreUnreachable, ASilentBusIsGivenUpOnInTime) {
    if (!store_is("silent")) GTEST_SKIP() << "no silent bus announced (run tests/secret_service/run.sh)";
    const auto started = std::chrono::steady_clock::now();
    auto got = secure_credential_get(kAccessTokenName, std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "open secure credential store: the secret store did not answer in time");
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
