// The account's two session tokens in the desktop's secret store
// (org.freedesktop.secrets), filed under the application identifier as
// service and the credential name as account.
//
// Every store call runs on the blocking pool and is waited for only up to
// a bound: the commands run on the main thread, and a store that never
// answers (or an unlock prompt left open) must not freeze the window.
#pragma once

#include "core/result.h"
#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kAccessTokenName = "access_token";
inline constexpr std::string_view kRefreshTokenName = "refresh_token";

// How long one credential operation may hold its caller.
inline constexpr std::chrono::milliseconds kCredentialStoreWait = std::chrono::seconds(20);

// The stored text, or nothing when there is no entry. An entry that stays
// locked (the unlock was refused) is an error, never "no entry".
Result<std::optional<std::string>> secure_credential_get(std::string_view name,
                                                         std::chrono::milliseconds wait = kCredentialStoreWait);
// Stores value, replacing every earlier entry of the name (one filed by
// another client included). A value with a NUL is refused.
Result<bool> secure_credential_set(std::string_view name, std::string_view value,
                                   std::chrono::milliseconds wait = kCredentialStoreWait);
// A missing entry counts as deleted; one that stays locked is an error.
Result<bool> secure_credential_delete(std::string_view name,
                                      std::chrono::milliseconds wait = kCredentialStoreWait);

// The command bodies: the text or null; null; null; or the error text.
Answer secure_credential_get_body(const nlohmann::json& args, const AppHandle& app);
Answer secure_credential_set_body(const nlohmann::json& args, const AppHandle& app);
Answer secure_credential_delete_body(const nlohmann::json& args, const AppHandle& app);
