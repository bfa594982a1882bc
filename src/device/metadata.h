// The short description of this device that the interface sends with a
// new peer: platform, host name, operating system and client version.
#pragma once

#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct DesktopDeviceMetadata {
    std::string device_platform;    // at most 32 characters
    std::string device_model;       // at most 100
    std::string device_os_version;  // at most 48
    std::string client_version;     // at most 48
};

// Where the fields come from; tests replace them.
struct DeviceSources {
    std::string hostname_path = "/etc/hostname";
    std::string os_release_path = "/etc/os-release";
    // An environment variable's bytes; nothing when it is not set.
    std::function<std::optional<std::string>(const char* name)> env;
    // The `hostname` program's standard output, when it started and exited
    // with status 0.
    std::function<std::optional<std::string>()> run_hostname;
};

DeviceSources system_device_sources();

// Drops control characters, trims Unicode white space from both ends, then
// keeps the first `limit` characters (Unicode scalar values). The cut is
// not trimmed again.
std::string bound_device_text(std::string_view text, size_t limit);

DesktopDeviceMetadata desktop_device_metadata(const DeviceSources& sources);

nlohmann::ordered_json device_metadata_json(const DesktopDeviceMetadata& m);

// The command body: the record; never fails.
Answer desktop_device_metadata_body(const nlohmann::json& args, const AppHandle& app);
