// The root scripts, assembled from scripts/ at build time and embedded.
// A placeholder is its name between two NUL bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct EmbeddedScript {
    const char* name;  // file name under scripts/, e.g. "bringup.sh"
    const unsigned char* bytes;
    std::size_t size;
    int placeholders;  // distinct placeholder names, the values the template takes
};

std::span<const EmbeddedScript> embedded_scripts();

// The assembled text of a script; empty for an unknown name.
std::string_view embedded_script(std::string_view name);
