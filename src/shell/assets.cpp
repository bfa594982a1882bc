/*
 * Turns a request path into a decompressed asset ready to serve. serve_asset picks the table entry
 * or falls back to the index page, then brotli_decompress rebuilds the body and content_type_for
 * derives the type from the entry's path. Nothing is cached, so each request decompresses again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace {

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
    auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
    };
    // The match is case-sensitive: "/a.PNG" gets the generic type.
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t expected_size) {
    std::string out(expected_size, '\0');
    // Goes in as the room available and comes back as the bytes written. Longer data fails to
    // decode, and shorter data is caught by the size comparison.
    size_t out_size = expected_size;
    // One extra byte of room would hide a table that lies about the size.
    const auto rc = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size)
        return Result<std::string>::fail("embedded asset is damaged");
    return out;
}

Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    const EmbeddedAsset* asset = request_path.empty() || request_path == "/" ? nullptr : find(table, request_path);
    if (!asset) asset = find(table, "/index.html");
    if (!asset) return Result<ServedAsset>::fail("the interface is not embedded in this build");
    auto body = brotli_decompress(asset->brotli, asset->brotli_size, asset->size);
    if (!body) return Result<ServedAsset>::fail(body.error());
    ServedAsset out;
    // Path, type and HTML flag follow the asset served, not the request: an unknown "/settings"
    // goes out as "/index.html" with is_html set.
    out.path = std::string(asset->path);
    out.content_type = content_type_for(asset->path);
    out.is_html = asset->path.ends_with(".html");
    out.body = std::move(body).value();
    return out;
}
