/*
 * Builds the client's side of the WebSocket upgrade and judges the reply. The caller makes one
 * key, puts it in the request text, and must pass the same key and token to read_answer, which
 * recomputes the expected accept value and compares the chosen sub-protocol with what was offered.
 * Nothing is kept between calls, so holding key and token together is up to the caller.
 */
#include "handshake.h"

#include "token.h"

#include <libsoup/soup.h>
#include <sodium.h>

#include <array>

namespace wst {
namespace {

// Matches one word in a comma-separated header value without regard to case, so "keep-alive,
// Upgrade" holds "upgrade"; an absent header (null) holds nothing.
bool has_token(const char* list, const char* word) {
    return list && soup_header_contains(list, word);
}

}  // namespace

std::string websocket_key() {
    std::array<unsigned char, 16> raw{};
    if (sodium_init() < 0) abort();
    randombytes_buf(raw.data(), raw.size());
    gchar* text = g_base64_encode(raw.data(), raw.size());
    std::string out(text);
    g_free(text);
    return out;
}

// Hashes the key's base64 text as it stands, not the 16 bytes it encodes, joined to RFC 6455's
// fixed GUID; the 20-byte SHA-1 digest becomes 28 characters.
std::string websocket_accept(std::string_view key) {
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<guint8, 20> digest{};
    gsize size = digest.size();
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(input.data()), static_cast<gssize>(input.size()));
    g_checksum_get_digest(sha1, digest.data(), &size);
    g_checksum_free(sha1);
    gchar* text = g_base64_encode(digest.data(), size);
    std::string out(text);
    g_free(text);
    return out;
}

// The token travels as a second offered sub-protocol beside the version, so the server finds it in
// the same header.
std::string request_text(const UpgradeRequest& r) {
    return "GET " + r.path + " HTTP/1.1\r\n"
           "Host: " + r.host + "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + r.key + "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: " + std::string(kProtocolVersion) + ", " + std::string(kBearerPrefix) + r.token +
           "\r\n\r\n";
}

Result<UpgradeAnswer> read_answer(std::string_view head, std::string_view key, std::string_view token) {
    using R = Result<UpgradeAnswer>;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    guint status = 0;
    char* reason = nullptr;
    const gboolean parsed = soup_headers_parse_response(head.data(), static_cast<int>(head.size()), headers, nullptr,
                                                        &status, &reason);
    UpgradeAnswer out;
    out.status = status;
    out.reason = reason ? reason : "";
    g_free(reason);
    // Failures are gathered in error rather than returned at once, so that headers is released on
    // one path; accept and protocol point into it and must not be used after the unref.
    std::string error;
    if (!parsed) {
        error = "malformed HTTP answer";
    } else if (status == SOUP_STATUS_SWITCHING_PROTOCOLS) {
        const char* accept = soup_message_headers_get_one(headers, "Sec-WebSocket-Accept");
        const char* protocol = soup_message_headers_get_one(headers, "Sec-WebSocket-Protocol");
        if (!has_token(soup_message_headers_get_one(headers, "Upgrade"), "websocket") ||
            !has_token(soup_message_headers_get_list(headers, "Connection"), "upgrade"))
            error = "the server did not upgrade to WebSocket";
        else if (!accept || websocket_accept(key) != accept)
            error = "the server's Sec-WebSocket-Accept is wrong";
        else if (protocol && protocol != kProtocolVersion && protocol != std::string(kBearerPrefix) + std::string(token))
            error = "the server chose a sub-protocol that was not offered";
        else if (soup_message_headers_get_one(headers, "Sec-WebSocket-Extensions"))
            error = "the server chose an extension that was not offered";
        else
            out.protocol = protocol ? protocol : "";
    }
    soup_message_headers_unref(headers);
    if (!error.empty()) return R::fail(error);
    return out;
}

}  // namespace wst
