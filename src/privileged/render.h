// Script texts from their templates: the bring-up with its 15 values, the
// route refresh with its 5, and the wrapper that stores the bring-up as
// reconnect.sh before running it.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Replaces each placeholder of the template with values[index], in one
// pass: nothing inserted is ever looked at again. Values are inserted as
// given; quoting is the caller's.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::string>& values);

// The bring-up script with every value single-quoted. Note the argument
// order, which is not the template's. `allow_lan` ("Allow local network
// access") renders as "1" or "0".
std::string build_bringup_script_linux(const std::filesystem::path& wg_go, const std::filesystem::path& uapi,
                                       const std::filesystem::path& wg_conf,
                                       const std::filesystem::path& iface_file,
                                       const std::filesystem::path& pid_file, std::string_view addr,
                                       std::string_view dns, std::string_view endpoint,
                                       std::string_view stealth_remote, const std::filesystem::path& wstunnel,
                                       std::string_view stealth_prefix,
                                       const std::filesystem::path& stealth_pid_file,
                                       std::string_view endpoint_lan, std::string_view endpoint_wan,
                                       bool allow_lan);

// The interactive teardown with the paths of the user's privileged files,
// each single-quoted.
std::string build_teardown_script_linux(const std::filesystem::path& iface_file,
                                        const std::filesystem::path& pid_file,
                                        const std::filesystem::path& stealth_pid_file,
                                        const std::filesystem::path& meta_file);

// The legacy route refresh with every value single-quoted, in the
// template's order.
std::string build_refresh_route_script_linux(std::string_view endpoint_ip, std::string_view new_gw,
                                             std::string_view new_gw_if, const std::filesystem::path& meta_file,
                                             std::string_view iface);

// A script that stores `script` as the root-only reconnect.sh and runs it.
// Fails with "could not store the reconnect helper" when a line of the
// script would end the here-document early.
Result<std::string> wrap_reconnect_helper(std::string_view script);
