// UTF-8 decoding for text that comes from outside (host names, release
// files, a tool's error output): strict where only valid text may be
// taken, lossy where any bytes must still become text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, as browsers decode.
std::u32string decode_utf8_lossy(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// The UTF-8 text without Unicode white space at either end. Bytes that are
// not UTF-8 are never trimmed.
std::string_view trim_unicode_space(std::string_view text);

// Lines split at line feeds, each without a trailing carriage return; the
// views point into TEXT.
std::vector<std::string_view> lines_of(std::string_view text);
