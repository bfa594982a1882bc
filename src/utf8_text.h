// UTF-8 decoding for text that comes from outside (host names, release
// files, a tool's error output): strict where only valid text may be
// taken, lossy where any bytes must still become text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, as browsers decode.
std::u32string decode_utf8_lossy(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
