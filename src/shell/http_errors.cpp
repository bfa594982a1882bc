#include "shell/http_errors.h"

#include <cerrno>
#include <cstring>

namespace {

// The system errors a socket can report while connecting or talking; GIO
// folds errno into its own codes, and the interface wants the number back.
constexpr int kSocketErrnos[] = {
    ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, ECONNRESET, ECONNABORTED, EPIPE,  EACCES,
    EPERM,        EINVAL,      EADDRNOTAVAIL, EADDRINUSE, ENETDOWN, EHOSTDOWN,    ENOTCONN, ENOBUFS,
};

// "Connection refused (os error 111)" when the GIO error came from errno,
// which its code and its text both show; otherwise nothing.
std::string os_error(const TransportFailure& f) {
    if (f.domain != G_IO_ERROR) return {};
    for (int e : kSocketErrnos) {
        if (g_io_error_from_errno(e) != f.code) continue;
        const char* text = std::strerror(e);
        if (f.message.find(text) == std::string::npos) continue;
        return std::string(text) + " (os error " + std::to_string(e) + ")";
    }
    return {};
}

std::string certificate_problems(GTlsCertificateFlags flags) {
    struct Flag {
        GTlsCertificateFlags flag;
        const char* text;
    };
    static constexpr Flag kFlags[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown issuer"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "name mismatch"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
        {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "insecure algorithm"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "invalid"},
    };
    std::string out;
    for (const auto& f : kFlags) {
        if (!(flags & f.flag)) continue;
        if (!out.empty()) out += ", ";
        out += f.text;
    }
    return out;
}

// GLib's resolver says "Error resolving “name”: <system text>"; the
// system's text is what matters.
std::string resolver_detail(const std::string& message) {
    const auto at = message.rfind(": ");
    return at == std::string::npos ? message : message.substr(at + 2);
}

}  // namespace

HttpStage stage_after(GSocketClientEvent event) {
    switch (event) {
    case G_SOCKET_CLIENT_RESOLVING:
    case G_SOCKET_CLIENT_RESOLVED:
        return HttpStage::Resolving;
    case G_SOCKET_CLIENT_CONNECTING:
    case G_SOCKET_CLIENT_PROXY_NEGOTIATING:
        return HttpStage::Connecting;
    case G_SOCKET_CLIENT_CONNECTED:
    case G_SOCKET_CLIENT_PROXY_NEGOTIATED:
    case G_SOCKET_CLIENT_TLS_HANDSHAKING:
        return HttpStage::TlsHandshake;
    default:
        return HttpStage::Connected;
    }
}

TransportFailure failure_from(const GError* error, HttpStage stage, GTlsCertificateFlags certificate_errors,
                              bool timed_out) {
    TransportFailure f;
    if (error) {
        f.domain = error->domain;
        f.code = error->code;
        f.message = error->message ? error->message : "";
    }
    f.stage = stage;
    f.certificate_errors = certificate_errors;
    f.timed_out = timed_out;
    return f;
}

std::string transport_cause(const TransportFailure& f) {
    if (f.timed_out) return "operation timed out";
    if (f.domain == G_RESOLVER_ERROR)
        return "dns error: failed to lookup address information: " + resolver_detail(f.message);
    // Certificates are checked in the handshake; any other TLS failure once
    // the connection carries requests is the connection's, not the handshake's.
    if (f.domain == G_TLS_ERROR && f.certificate_errors == 0 && f.stage == HttpStage::Connected)
        return "tls connection error: " + f.message;
    if (f.domain == G_TLS_ERROR || f.certificate_errors != 0) {
        std::string out = "tls handshake error: " + f.message;
        if (const auto problems = certificate_problems(f.certificate_errors); !problems.empty())
            out += " (invalid peer certificate: " + problems + ")";
        return out;
    }
    if (const auto os = os_error(f); !os.empty()) {
        switch (f.stage) {
        case HttpStage::Idle:
        case HttpStage::Resolving:
        case HttpStage::Connecting:
            // An error before any connection exists can only be the connect.
            return "tcp connect error: " + os;
        case HttpStage::TlsHandshake:
            return "tls handshake error: " + os;
        case HttpStage::Connected:
            return "connection error: " + os;
        }
    }
    return f.message.empty() ? "unknown error" : f.message;
}

std::string send_error_text(std::string_view url, std::string_view cause) {
    std::string out = "error sending request for url (";
    out += url;
    out += "): ";
    out += cause;
    return out;
}

std::string body_error_text(std::string_view url, std::string_view cause) {
    std::string out = "error reading response body for url (";
    out += url;
    out += "): ";
    out += cause;
    return out;
}
