/*
 * Decoding and trimming rest on one step function, which reads the character at an index and
 * reports its code point, its length and whether it was valid. The strict decoder gives up at the
 * first failed step, the lossy one writes a replacement and goes on, and the trimmer stops there
 * and keeps the bytes. Encoding is the way back and checks nothing itself.
 */
#include "core/utf8_text.h"

namespace {

struct Step {
    char32_t cp;
    size_t len;  // on failure: the length of the longest invalid start
    bool ok;
};

// Needs i < s.size(). The lead byte fixes how many bytes follow and, for E0, ED, F0 and F4, a
// narrower range for the second one. E2 82 AC starts with cp 0x2, grows to 0x82, then to 0x20AC
// with len 3.
Step utf8_step(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 upward cannot start a character; each is consumed
        // alone.
        return {0, 1, false};
    }
    size_t len = 1;
    for (size_t k = 0; k < need; ++k, ++len) {
        if (i + len >= s.size()) return {0, len, false};
        const auto c = static_cast<unsigned char>(s[i + len]);
        // The offending byte is not counted, so the caller reads it again as a lead: in E2 82 41
        // the step fails with len 2 and the A survives.
        if (c < lo || c > hi) return {0, len, false};
        // Only the second byte can have a narrowed range.
        lo = 0x80, hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len, true};
}

}  // namespace

std::optional<std::u32string> decode_utf8_strict(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const Step st = utf8_step(s, i);
        if (!st.ok) return std::nullopt;
        out.push_back(st.cp);
        i += st.len;
    }
    return out;
}

std::u32string decode_utf8_lossy(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const Step st = utf8_step(s, i);
        out.push_back(st.ok ? st.cp : U'\uFFFD');
        // A failed step still has a len of at least 1, so the loop always advances.
        i += st.len;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const Step st = utf8_step(text, 0);
        if (!st.ok || !is_unicode_space(st.cp)) break;
        text.remove_prefix(st.len);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is not a
        // continuation byte.
        size_t start = text.size() - 1;
        // Steps back at most three bytes, the most continuation bytes one character can have.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Step st = utf8_step(text, start);
        // A step ending before the end of the text means stray bytes follow the character, so
        // trimming stops: a space followed by 80 stays whole.
        if (!st.ok || start + st.len != text.size() || !is_unicode_space(st.cp)) break;
        text.remove_suffix(st.len);
    }
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // A final line feed adds no empty line: "a\n\nb\n" gives a, an empty line and b.
        start = end + 1;
    }
    return lines;
}
