#include "device/credentials.h"

#include "core/builtin_config.h"
#include "core/command_args.h"
#include "deployment.h"
#include "shell/runtime.h"

#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace {

// A literal, so the text stays valid for a cancelled call that ends after
// the process has begun to exit.
constexpr const char* kService = deployment::kIdentifier.data();

// Entries are found by service and account alone, so that an entry filed
// by another Secret Service client under the same two values is the same
// entry.
const SecretSchema kSchema = {
    kService,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ServiceRef = std::unique_ptr<SecretService, GObjectUnref>;

struct AttributesUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValueRef = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

constexpr std::string_view kLocked = "the keyring holding the entry is locked and was not unlocked";
constexpr std::string_view kUnserved = "the keyring lists the entry but cannot return it";
// Searches asked again when a listed item cannot be had: an item deleted
// meanwhile is gone from the next list, one the keyring cannot serve stays.
constexpr int kTries = 4;

// An opened store and the account of one credential.
struct CredentialEntry {
    ServiceRef service;
    std::string account;

    Attributes attributes() const {
        return Attributes(secret_attributes_build(&kSchema, "service", kService, "account",
                                                  account.c_str(), nullptr));
    }
};

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

Result<CredentialEntry> keyring_entry(std::string_view name, GCancellable* cancel) {
    if (name != kAccessTokenName && name != kRefreshTokenName)
        return Result<CredentialEntry>::fail("unsupported credential name");
    GError* error = nullptr;
    // A new service session each time: a cached one would outlive a
    // keyring restart and then name a session the keyring no longer knows.
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, &error);
    if (!service) return Result<CredentialEntry>::fail("open secure credential store: " + take_message(error));
    return CredentialEntry{ServiceRef(service), std::string(name)};
}

// What an operation's failure is called once the entry is open.
struct Operation {
    std::string_view prefix;
};

// An item deleted between the search that listed it and the call that
// reads or deletes it: libsecret finds no object at its path any more, or
// the store answers that there is no such object.
bool item_vanished(const GError* error) {
    if (!error) return false;
    if (error->domain == G_DBUS_ERROR && error->message &&
        g_str_has_prefix(error->message, "No such secret item at path"))
        return true;
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool gone = g_strcmp0(remote, "org.freedesktop.Secret.Error.NoSuchObject") == 0;
    g_free(remote);
    return gone;
}

// Every item filed under the entry's service and account, whoever filed it,
// with an unlock asked for where one is locked. A locked item is still in
// the list: it must never read as "no entry". An item that vanished while
// the search loaded it was deleted meanwhile (a sign-out's delete, a set's
// replace): the search is asked again. An item that is still listed and
// still cannot be loaded after the tries is the keyring failing, an error:
// never "no entry", which would read as signed out.
Result<Items> find_items(const CredentialEntry& entry, Operation op, bool load_secrets, GCancellable* cancel) {
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        GList* found = secret_service_search_sync(entry.service.get(), &kSchema, entry.attributes().get(), flags,
                                                  cancel, &error);
        if (!error) return Items(found);
        g_list_free_full(found, g_object_unref);
        if (!item_vanished(error)) return Result<Items>::fail(std::string(op.prefix) + take_message(error));
        g_error_free(error);
        if (attempt == kTries) return Result<Items>::fail(std::string(op.prefix) + std::string(kUnserved));
    }
}

// Deletes every item of the entry; an item left locked is an error, not a
// success with the secret still there.
Result<bool> clear_entry(const CredentialEntry& entry, Operation op, GCancellable* cancel) {
    auto items = find_items(entry, op, false, cancel);
    if (!items) return Result<bool>::fail(items.error());
    bool locked = false;
    for (GList* l = items.value().get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        GError* error = nullptr;
        if (secret_item_delete_sync(item, cancel, &error)) continue;
        // Deleted by someone else meanwhile: gone as asked.
        if (item_vanished(error)) {
            g_error_free(error);
            continue;
        }
        return Result<bool>::fail(std::string(op.prefix) + take_message(error));
    }
    if (locked) return Result<bool>::fail(std::string(op.prefix) + std::string(kLocked));
    return true;
}

// Runs one operation (open the entry, then act on it) on the blocking pool
// and waits for it up to `wait`. On time-out the operation is cancelled and
// left to end on its own; its late result is dropped.
template <class T>
Result<T> with_entry(std::string_view name, Operation op, std::chrono::milliseconds wait,
                     std::function<Result<T>(const CredentialEntry&, GCancellable*)> act) {
    struct Shared {
        std::promise<Result<T>> done;
        GCancellable* cancel = g_cancellable_new();
        std::atomic<bool> opened = false;
        ~Shared() { g_object_unref(cancel); }
    };
    auto shared = std::make_shared<Shared>();
    auto result = shared->done.get_future();
    auto queued = spawn_blocking([shared, name = std::string(name), act = std::move(act)] {
        auto entry = keyring_entry(name, shared->cancel);
        if (!entry) {
            shared->done.set_value(Result<T>::fail(entry.error()));
            return;
        }
        shared->opened = true;
        shared->done.set_value(act(entry.value(), shared->cancel));
    });
    if (!queued) return Result<T>::fail("open secure credential store: " + queued.error());
    if (result.wait_for(wait) == std::future_status::ready) return result.get();
    g_cancellable_cancel(shared->cancel);
    const std::string prefix = shared->opened ? std::string(op.prefix) : "open secure credential store: ";
    return Result<T>::fail(prefix + "the secret store did not answer in time");
}

}  // namespace

Result<std::optional<std::string>> secure_credential_get(std::string_view name, std::chrono::milliseconds wait) {
    using R = Result<std::optional<std::string>>;
    constexpr Operation op{"read secure credential: "};
    return with_entry<std::optional<std::string>>(
        name, op, wait, [op](const CredentialEntry& entry, GCancellable* cancel) -> R {
            // An unlocked item handed over without its secret was deleted
            // between the search and the load, or the keyring cannot serve
            // it: asked again, the first is gone from the list.
            for (int attempt = 1;; ++attempt) {
                auto items = find_items(entry, op, true, cancel);
                if (!items) return R::fail(items.error());
                bool locked = false;
                bool unserved = false;
                for (GList* l = items.value().get(); l; l = l->next) {
                    auto* item = static_cast<SecretItem*>(l->data);
                    if (secret_item_get_locked(item)) {
                        locked = true;
                        continue;
                    }
                    ValueRef value(secret_item_get_secret(item));
                    if (!value) {
                        unserved = true;
                        continue;
                    }
                    gsize size = 0;
                    const gchar* bytes = secret_value_get(value.get(), &size);
                    if (!g_utf8_validate(bytes, static_cast<gssize>(size), nullptr))
                        return R::fail(std::string(op.prefix) + "the stored secret is not UTF-8 text");
                    return std::optional<std::string>(std::string(bytes, size));
                }
                if (locked) return R::fail(std::string(op.prefix) + std::string(kLocked));
                if (!unserved) return std::optional<std::string>();
                if (attempt == kTries) return R::fail(std::string(op.prefix) + std::string(kUnserved));
            }
        });
}

Result<bool> secure_credential_set(std::string_view name, std::string_view value, std::chrono::milliseconds wait) {
    if (value.empty()) return Result<bool>::fail("credential value cannot be empty");
    // A NUL would cut the value short when it is read back as text.
    if (value.find('\0') != std::string_view::npos)
        return Result<bool>::fail("credential value cannot contain a NUL character");
    constexpr Operation op{"store credential securely: "};
    return with_entry<bool>(
        name, op, wait, [op, secret = std::string(value)](const CredentialEntry& entry, GCancellable* cancel) {
            // The store replaces only an item with exactly our attributes;
            // one filed by another client under the same service and
            // account would stay beside the new one.
            if (auto cleared = clear_entry(entry, op, cancel); !cleared) return cleared;
            ValueRef v(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
            const std::string label = std::string(build_app_context().package.product_name) + " " + entry.account;
            GError* error = nullptr;
            if (!secret_service_store_sync(entry.service.get(), &kSchema, entry.attributes().get(),
                                           SECRET_COLLECTION_DEFAULT, label.c_str(), v.get(), cancel, &error))
                return Result<bool>::fail(std::string(op.prefix) + take_message(error));
            return Result<bool>(true);
        });
}

Result<bool> secure_credential_delete(std::string_view name, std::chrono::milliseconds wait) {
    constexpr Operation op{"delete secure credential: "};
    return with_entry<bool>(name, op, wait, [op](const CredentialEntry& entry, GCancellable* cancel) {
        return clear_entry(entry, op, cancel);
    });
}

Answer secure_credential_get_body(const nlohmann::json& args, const AppHandle&) {
    constexpr std::string_view cmd = "secure_credential_get";
    auto name = required_string_arg(args, cmd, "name");
    if (!name) return Answer::fail(name.error());
    auto got = secure_credential_get(name.value());
    if (!got) return Answer::fail(got.error());
    return Answer::of(got.value() ? nlohmann::ordered_json(*got.value()) : nlohmann::ordered_json(nullptr));
}

Answer secure_credential_set_body(const nlohmann::json& args, const AppHandle&) {
    constexpr std::string_view cmd = "secure_credential_set";
    auto name = required_string_arg(args, cmd, "name");
    if (!name) return Answer::fail(name.error());
    auto value = required_string_arg(args, cmd, "value");
    if (!value) return Answer::fail(value.error());
    auto stored = secure_credential_set(name.value(), value.value());
    if (!stored) return Answer::fail(stored.error());
    return Answer::of(nullptr);
}

Answer secure_credential_delete_body(const nlohmann::json& args, const AppHandle&) {
    constexpr std::string_view cmd = "secure_credential_delete";
    auto name = required_string_arg(args, cmd, "name");
    if (!name) return Answer::fail(name.error());
    auto deleted = secure_credential_delete(name.value());
    if (!deleted) return Answer::fail(deleted.error());
    return Answer::of(nullptr);
}
