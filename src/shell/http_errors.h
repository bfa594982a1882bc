// The HTTP client's failure texts. The interface reads words out of them
// ("error sending request", "dns error", "failed to lookup", "tcp connect",
// "os error N", "tls", "certificate", "timed out") to tell the user what
// went wrong, so their shape is a contract.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

// How far the connection got before the failure, from the message's
// network events.
enum class HttpStage { Idle, Resolving, Connecting, TlsHandshake, Connected };

HttpStage stage_after(GSocketClientEvent event);

struct TransportFailure {
    GQuark domain = 0;
    int code = 0;
    std::string message;
    HttpStage stage = HttpStage::Idle;
    GTlsCertificateFlags certificate_errors = static_cast<GTlsCertificateFlags>(0);
    bool timed_out = false;  // our own overall limit fired
};

TransportFailure failure_from(const GError* error, HttpStage stage, GTlsCertificateFlags certificate_errors,
                              bool timed_out);

// The cause alone, e.g. "tcp connect error: Connection refused (os error 111)".
std::string transport_cause(const TransportFailure& failure);

// "error sending request for url (URL): CAUSE"
std::string send_error_text(std::string_view url, std::string_view cause);
// "error reading response body for url (URL): CAUSE"
std::string body_error_text(std::string_view url, std::string_view cause);
