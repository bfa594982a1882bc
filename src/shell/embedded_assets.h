// The interface's files, compiled into the program (table generated at build time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct EmbeddedAsset {
    std::string_view path;         // absolute, e.g. "/index.html"
    const unsigned char* brotli;   // compressed bytes
    size_t brotli_size;
    size_t size;                   // size once decompressed
};

std::span<const EmbeddedAsset> embedded_assets();
// base64 SHA-256 of every script asset's bytes, for the page's policy.
std::span<const std::string_view> embedded_script_hashes();
