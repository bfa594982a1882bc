// Serving the embedded interface: path lookup, decompression, content types.
#pragma once

#include "core/result.h"
#include "shell/embedded_assets.h"

#include <span>
#include <string>
#include <string_view>

struct ServedAsset {
    std::string path;          // the asset actually served
    std::string content_type;
    std::string body;
    bool is_html = false;      // HTML answers carry the page policy
};

std::string content_type_for(std::string_view path);
Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t expected_size);

// Looks a request path up in the given table; "/" and any unknown path
// answer "/index.html", so a reload on a sub-path still shows the page.
Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);
