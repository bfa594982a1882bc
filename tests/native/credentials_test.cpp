#include "device/credentials.h"

#include "deployment.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The store-backed suites run only under tests/secret_service/run.sh, which
// announces what kind of store this process sees: "keyring" (a private bus
// with an unlocked test keyring), "absent" (a bus address where nothing
// listens), "silent" (a bus that accepts and never answers) or
// "unserving-MODE" (a store that lists an item it cannot return).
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
        // Read back as text it would be cut at the NUL.
        {secure_credential_set_body, R"({"name":"access_token","value":"tok\u0000en"})",
         "credential value cannot contain a NUL character"},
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

// An entry with our service and account but filed by another client (its
// schema attribute differs) is the same entry: a set replaces it too.
TEST_F(SecretService, SetReplacesAnEntryFiledByAnotherClient) {
    const SecretSchema other = {
        "org.example.Other", SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    for (const char* account : {"access_token", "refresh_token"}) {
        GError* error = nullptr;
        ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "filed elsewhere", "foreign.value",
                                               nullptr, &error, "service", deployment::kIdentifier.data(), "account",
                                               account, nullptr))
            << (error ? error->message : "");
    }
    ASSERT_EQ(entries_for("access_token"), 1);

    ASSERT_TRUE(secure_credential_set(kAccessTokenName, "first.value"));
    ASSERT_TRUE(secure_credential_set(kAccessTokenName, "second.value"));
    EXPECT_EQ(entries_for("access_token"), 1);
    auto got = secure_credential_get(kAccessTokenName);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got.value(), std::optional<std::string>("second.value"));

    // A delete removes the foreign one as well.
    ASSERT_TRUE(secure_credential_delete(kRefreshTokenName));
    EXPECT_EQ(entries_for("refresh_token"), 0);
}

// A read racing a sign-out's delete (or a set's replace) may find an item
// that is gone by the time it is loaded: that reads as no entry, or as the
// value stored meanwhile, never as an error.
TEST_F(SecretService, AReadRacingADeleteFindsTheValueOrNothing) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            (void)secure_credential_set(kAccessTokenName, "racing.value");
            (void)secure_credential_delete(kAccessTokenName);
        }
        done = true;
    });
    int reads = 0;
    std::vector<std::string> errors;
    while (!done.load()) {
        auto got = secure_credential_get(kAccessTokenName);
        ++reads;
        if (!got) {
            errors.push_back(got.error());
        } else if (got.value()) {
            EXPECT_EQ(*got.value(), "racing.value");
        }
    }
    writer.join();
    EXPECT_TRUE(errors.empty()) << errors.size() << " of " << reads << " reads failed, the first: " << errors.front();
}

// A keyring locked with its unlock refused (no prompt can be shown here):
// never "no entry", never a delete that reports success with the secret left.
TEST(SecretServiceLocked, ALockedEntryIsAnErrorNotAMissingOne) {
    if (!store_is("locked-keyring")) GTEST_SKIP() << "no lockable test keyring announced (run tests/secret_service/run.sh)";
    ASSERT_TRUE(secure_credential_set(kAccessTokenName, "kept.token"));

    GError* error = nullptr;
    ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << error->message;
    SecretCollection* login =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(login) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, login);
    GList* locked = nullptr;
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, &locked, &error), 1) << (error ? error->message : "");
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);

    struct Case {
        Answer (*body)(const json&, const AppHandle&);
        const char* args;
        const char* prefix;
    };
    const Case cases[] = {
        {secure_credential_get_body, R"({"name":"access_token"})", "read secure credential: "},
        {secure_credential_delete_body, R"({"name":"access_token"})", "delete secure credential: "},
        {secure_credential_set_body, R"({"name":"access_token","value":"new.token"})", "store credential securely: "},
    };
    for (const auto& c : cases) {
        const Answer a = call(c.body, c.args);
        EXPECT_FALSE(a.ok) << c.args << " answered " << a.value.dump();
        EXPECT_EQ(a.error.rfind(c.prefix, 0), 0u) << a.error;
    }
    // The entry is still there: nothing was deleted or added.
    GHashTable* attributes = secret_attributes_build(&kForeign, "service", deployment::kIdentifier.data(), "account",
                                                     "access_token", nullptr);
    GList* items = secret_service_search_sync(service, &kForeign, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
    g_object_unref(login);
    g_object_unref(service);
}

// A store that keeps listing an item it cannot return (no object behind
// the item's path, or no secret handed out): after the retries that is the
// keyring failing, an error in words, never "no entry", which would read as
// signed out.
TEST(SecretStoreUnserving, AListedEntryThatCannotBeReadIsAnError) {
    const bool no_object = store_is("unserving-no-object");
    if (!no_object && !store_is("unserving-no-secret"))
        GTEST_SKIP() << "no unserving store announced (run tests/secret_service/run.sh)";
    const Answer got = call(secure_credential_get_body, R"({"name":"access_token"})");
    EXPECT_FALSE(got.ok) << "answered " << got.value.dump();
    EXPECT_EQ(got.error, "read secure credential: the keyring lists the entry but cannot return it");
    // Without the item in hand it cannot be deleted either; one that is
    // there is deleted as asked.
    const Answer deleted = call(secure_credential_delete_body, R"({"name":"access_token"})");
    if (no_object) {
        EXPECT_FALSE(deleted.ok);
        EXPECT_EQ(deleted.error, "delete secure credential: the keyring lists the entry but cannot return it");
    } else {
        EXPECT_TRUE(deleted.ok) << deleted.error;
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
