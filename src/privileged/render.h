// Script texts from their templates, each value handed over by name: the
// bring-up, the interactive teardown, the route refresh, and the wrapper
// that stores the bring-up as reconnect.sh before running it.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One value for the template's placeholder of the same name (@NAME@ in
// scripts/), inserted as given: quoting is the caller's.
struct NamedValue {
    std::string_view name;
    std::string text;
};

// Replaces each placeholder of the template with the value of its name, in
// one pass: nothing inserted is ever looked at again. Refuses a template
// naming a placeholder no script takes ("unknown placeholder"), one whose
// name has no value here ("placeholder … left unfilled"), and a value the
// template has no placeholder for: a value reaches its own name or nothing
// is rendered.
Result<std::string> fill_placeholders(std::string_view tmpl, const std::vector<NamedValue>& values);

// The placeholder names of a template, each once, in order of first use.
std::vector<std::string> placeholder_names(std::string_view tmpl);

// The bring-up's values, each named after the variable it fills.
struct BringupValues {
    std::filesystem::path wg_go;             // WG_GO
    std::filesystem::path uapi;              // UAPI
    std::filesystem::path wg_conf;           // WG_CONF
    std::filesystem::path iface_file;        // IFACE_FILE (and META_FILE beside it)
    std::filesystem::path pid_file;          // PID_FILE
    std::filesystem::path stealth_pid_file;  // STEALTH_PID_FILE
    std::filesystem::path wstunnel;          // WSTUNNEL
    std::string stealth_remote;              // STEALTH_REMOTE
    std::string stealth_prefix;              // STEALTH_PREFIX
    std::string addr;                        // ADDR
    std::string dns;                         // DNS
    std::string endpoint;                    // ENDPOINT
    std::string endpoint_lan;                // ENDPOINT_LAN
    std::string endpoint_wan;                // ENDPOINT_WAN
    bool allow_lan = false;                  // ALLOW_LAN: "Allow local network access", as "1" or "0"
};

// The interactive teardown's paths of the user's privileged files.
struct TeardownValues {
    std::filesystem::path iface_file;        // IFACE_FILE
    std::filesystem::path pid_file;          // PID_FILE
    std::filesystem::path stealth_pid_file;  // STEALTH_PID_FILE
    std::filesystem::path meta_file;         // META_FILE
};

// The legacy route refresh's values.
struct RefreshRouteValues {
    std::string endpoint_ip;           // ENDPOINT_IP
    std::string new_gw;                // NEW_GW
    std::string new_gw_if;             // NEW_GW_IF
    std::filesystem::path meta_file;   // META_FILE
    std::string iface;                 // IFACE
};

// Each script with every value single-quoted (shell_quote). Fails only
// when the template and the values disagree on the names.
Result<std::string> build_bringup_script_linux(const BringupValues& values);
Result<std::string> build_teardown_script_linux(const TeardownValues& values);
Result<std::string> build_refresh_route_script_linux(const RefreshRouteValues& values);

// A script that stores `script` as the root-only reconnect.sh and runs it.
// Fails with "could not store the reconnect helper" when a line of the
// script would end the here-document early.
Result<std::string> wrap_reconnect_helper(std::string_view script);
