/*
 * Turns the command line of either mode into an options struct, or into the text of the first
 * error found. The two argument parsers first collect raw strings, then check that the required
 * ones are there, and only then convert them through the path, address and URL parsers. A missing
 * option is therefore reported before a malformed value, except for --restrict-to, which is
 * converted as it is met. Hosts are checked by their form alone: no name is looked up and no file
 * is opened.
 */
#include "cli.h"

#include <gio/gio.h>

#include <algorithm>
#include <regex>

namespace wst {
namespace {

// Refuses the empty string, signs and blanks, so the std::stoul calls behind it neither throw for
// want of digits nor accept "+5" or " 5".
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint16_t> port_of(const std::string& s, bool allow_zero = false) {
    // Five digits at most keep std::stoul far from overflow; the range check then refuses values
    // such as 65536. Leading zeros pass, so "00080" is port 80.
    if (!all_digits(s) || s.size() > 5) return std::nullopt;
    const unsigned long v = std::stoul(s);
    if (v > 65535 || (v == 0 && !allow_zero)) return std::nullopt;
    return static_cast<uint16_t>(v);
}

bool is_host_name(const std::string& s) {
    // One letter or digit, then up to 252 more characters, gives the 253-character limit. A
    // leading dot or dash fails here; "a..b" matches the pattern and is caught by the separate
    // search.
    static const std::regex name("^[A-Za-z0-9]([A-Za-z0-9.-]{0,252})$");
    return std::regex_match(s, name) && s.find("..") == std::string::npos;
}

// An IPv6 literal passes too, so a caller that splits its text at colons has to rule that out
// itself.
bool is_host(const std::string& s) { return is_ip_literal(s) || is_host_name(s); }

// Takes the value following an option; fails on a missing one or a repeat.
Result<std::string> take_value(const std::vector<std::string>& args, size_t& i, std::optional<std::string>& slot) {
    // The slot doubles as the record of whether the option was seen, which is how a repeat is
    // noticed.
    const std::string& option = args[i];
    if (slot) return Result<std::string>::fail(option + " given twice");
    if (i + 1 >= args.size()) return Result<std::string>::fail(option + " needs a value");
    // Moves the caller's index onto the value, so its loop continues after it. The value is taken
    // as it stands, even when it begins with a dash.
    slot = args[++i];
    return *slot;
}

}  // namespace

// Relies on GLib returning null for text that is not an address. Brackets are not part of a
// literal, so callers strip them first.
bool is_ip_literal(const std::string& host) {
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (!address) return false;
    g_object_unref(address);
    return true;
}

std::string join_host_port(const HostPort& hp) {
    // Only an IPv6 literal can hold a colon here, since host names and IPv4 addresses have none:
    // "::1" with port 443 becomes "[::1]:443".
    const bool v6 = hp.host.find(':') != std::string::npos;
    return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(hp.port);
}

Result<std::string> upgrade_path(const std::string& prefix) {
    // The length is checked before anything scans the text.
    if (prefix.size() > kMaxPathPrefix)
        return Result<std::string>::fail("path prefix is longer than " + std::to_string(kMaxPathPrefix) + " bytes");
    // A plain loop, not std::regex: its matcher recurses once per character
    // and a long prefix would overflow the stack.
    static constexpr std::string_view kExtra = "/._~-";
    // Spelled-out ranges keep the test independent of the locale and well defined for negative
    // char values.
    const bool allowed = std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               kExtra.find(c) != std::string_view::npos;
    });
    if (prefix.find("..") != std::string::npos)
        return Result<std::string>::fail("path prefix must not contain \"..\"");
    if (prefix.empty() || !allowed)
        return Result<std::string>::fail("path prefix may hold only A-Z a-z 0-9 / . _ ~ -");
    // Outer slashes are trimmed and inner ones kept: "//a/b/" has first = 2 and last = 4, which
    // gives "/a/b/events". A prefix of slashes alone has nothing left and is refused.
    const size_t first = prefix.find_first_not_of('/');
    if (first == std::string::npos) return Result<std::string>::fail("path prefix is empty");
    const size_t last = prefix.find_last_not_of('/');
    return "/" + prefix.substr(first, last - first + 1) + "/events";
}

Result<HostPort> parse_host_port(const std::string& text) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        // In "[::1]:53" close is 4, so the host is the 3 characters from 1 and the port starts at
        // 6. The size test comes before text[close + 1] is read.
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Result<HostPort>::fail("bad address \"" + text + "\"");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string::npos || !is_ip_literal(host))
            return Result<HostPort>::fail("bad IPv6 address in \"" + text + "\"");
    } else {
        // Splitting at the last colon turns "::1:53" into host "::1", which is_host would accept.
        // The extra colon test refuses it, so an IPv6 address must be bracketed.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return Result<HostPort>::fail("\"" + text + "\" has no port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!is_host(host) || host.find(':') != std::string::npos)
            return Result<HostPort>::fail("bad host in \"" + text + "\"");
    }
    // Port 0 is refused here, for forwarding targets and server URLs alike.
    const auto p = port_of(port);
    if (!p) return Result<HostPort>::fail("bad port in \"" + text + "\"");
    return HostPort{host, *p};
}

Result<UdpForward> parse_udp_forward(const std::string& spec) {
    const std::string scheme = "udp://";
    if (spec.rfind(scheme, 0) != 0) return Result<UdpForward>::fail("-L must begin with udp://");
    std::string body = spec.substr(scheme.size());
    UdpForward out;
    const size_t q = body.find('?');
    if (q != std::string::npos) {
        const std::string query = body.substr(q + 1);
        // Cuts the query off, so the address split below sees only the four fields.
        body.resize(q);
        const std::string key = "timeout_sec=";
        // Nine digits at most, so the largest value, 999999999, fits in uint32_t.
        if (query.rfind(key, 0) != 0 || !all_digits(query.substr(key.size())) || query.size() - key.size() > 9)
            return Result<UdpForward>::fail("-L accepts only ?timeout_sec=SECONDS");
        const auto seconds = static_cast<uint32_t>(std::stoul(query.substr(key.size())));
        // Zero leaves timeout_sec empty, which is the same as not giving it.
        if (seconds > 0) out.timeout_sec = seconds;
    }
    // LHOST:LPORT:RHOST:RPORT; IPv6 literals are not accepted here.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = body.find(':', start)) != std::string::npos; start = colon + 1)
        parts.push_back(body.substr(start, colon - start));
    parts.push_back(body.substr(start));
    if (parts.size() != 4) return Result<UdpForward>::fail("-L must be udp://LHOST:LPORT:RHOST:RPORT");
    // The client turns this text straight into a GInetAddress without checking for null, so a host
    // name must not get past here.
    if (!is_ip_literal(parts[0])) return Result<UdpForward>::fail("-L local address must be an IP address");
    if (!is_host(parts[2])) return Result<UdpForward>::fail("-L remote host is not a host name or address");
    const auto lport = port_of(parts[1]);
    const auto rport = port_of(parts[3]);
    if (!lport || !rport) return Result<UdpForward>::fail("-L ports must be 1 to 65535");
    out.local = {parts[0], *lport};
    out.remote = {parts[2], *rport};
    return out;
}

Result<HostPort> parse_wss_url(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.rfind(scheme, 0) != 0) return Result<HostPort>::fail("the server URL must begin with wss://");
    std::string rest = url.substr(scheme.size());
    // Drops a single trailing slash; a second one is caught by the next check, along with paths,
    // queries, fragments and user info.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#@") != std::string::npos)
        return Result<HostPort>::fail("the server URL must be wss://HOST[:PORT]");
    const bool bracketed = !rest.empty() && rest[0] == '[';
    const size_t close = bracketed ? rest.find(']') : 0;
    // In brackets, a port exists only if something follows the ']'. Without brackets a colon
    // anywhere counts, so a bare IPv6 address goes to parse_host_port and is refused there.
    const bool has_port = bracketed ? (close != std::string::npos && close + 1 < rest.size())
                                    : rest.find(':') != std::string::npos;
    if (has_port) return parse_host_port(rest);
    std::string host = rest;
    if (bracketed) {
        // Also catches a missing ']', because npos never equals the last index.
        if (close != rest.size() - 1) return Result<HostPort>::fail("bad server URL \"" + url + "\"");
        host = rest.substr(1, close - 1);
        if (!is_ip_literal(host)) return Result<HostPort>::fail("bad server URL \"" + url + "\"");
    } else if (!is_host(host)) {
        return Result<HostPort>::fail("bad server URL \"" + url + "\"");
    }
    return HostPort{host, 443};
}

Result<ClientOptions> parse_client_args(const std::vector<std::string>& args) {
    std::optional<std::string> sni, prefix, forward, url;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Starts as a success, so the branches that take no value pass the check at the end of the
        // loop.
        Result<std::string> taken = std::string();
        if (a == "--tls-sni-override") taken = take_value(args, i, sni);
        else if (a == "--http-upgrade-path-prefix") taken = take_value(args, i, prefix);
        else if (a == "-L") taken = take_value(args, i, forward);
        else if (!a.empty() && a[0] == '-') return Result<ClientOptions>::fail("unknown option " + a);
        else if (url) return Result<ClientOptions>::fail("more than one server URL");
        else url = a;
        if (!taken) return Result<ClientOptions>::fail(taken.error());
    }
    if (!prefix) return Result<ClientOptions>::fail("--http-upgrade-path-prefix is required");
    if (!forward) return Result<ClientOptions>::fail("-L is required");
    if (!url) return Result<ClientOptions>::fail("the server URL (wss://HOST:PORT) is required");
    ClientOptions out;
    if (sni) {
        // An empty override is refused because an empty sni in the options means that none was
        // given.
        if (sni->empty() || !is_host(*sni)) return Result<ClientOptions>::fail("--tls-sni-override is not a host name");
        out.sni = *sni;
    }
    auto path = upgrade_path(*prefix);
    if (!path) return Result<ClientOptions>::fail(path.error());
    out.path = *path;
    auto fwd = parse_udp_forward(*forward);
    if (!fwd) return Result<ClientOptions>::fail(fwd.error());
    out.forward = *fwd;
    auto server = parse_wss_url(*url);
    if (!server) return Result<ClientOptions>::fail(server.error());
    out.server = *server;
    return out;
}

Result<ServerOptions> parse_server_args(const std::vector<std::string>& args) {
    std::optional<std::string> cert, key, prefix, url;
    ServerOptions out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        Result<std::string> taken = std::string();
        if (a == "--tls-certificate") taken = take_value(args, i, cert);
        else if (a == "--tls-private-key") taken = take_value(args, i, key);
        else if (a == "--restrict-http-upgrade-path-prefix") taken = take_value(args, i, prefix);
        else if (a == "--restrict-to") {
            // A fresh slot each time lets --restrict-to be repeated, with every target added to
            // the list; the other options share one slot and may appear once.
            std::optional<std::string> one;
            taken = take_value(args, i, one);
            if (taken) {
                auto target = parse_host_port(*one);
                if (!target) return Result<ServerOptions>::fail("--restrict-to: " + target.error());
                out.allowed.push_back(*target);
            }
        } else if (!a.empty() && a[0] == '-') return Result<ServerOptions>::fail("unknown option " + a);
        else if (url) return Result<ServerOptions>::fail("more than one listen URL");
        else url = a;
        if (!taken) return Result<ServerOptions>::fail(taken.error());
    }
    // Only their presence is checked here, not whether the files can be read.
    if (!cert || !key) return Result<ServerOptions>::fail("--tls-certificate and --tls-private-key are required");
    // An open relay would let any client reach any UDP port from here.
    if (out.allowed.empty()) return Result<ServerOptions>::fail("at least one --restrict-to HOST:PORT is required");
    if (!url) return Result<ServerOptions>::fail("the listen URL (wss://ADDRESS:PORT) is required");
    out.certificate = *cert;
    out.private_key = *key;
    if (prefix) {
        auto path = upgrade_path(*prefix);
        if (!path) return Result<ServerOptions>::fail(path.error());
        out.path = *path;
    }
    // The listen port may be 0 (any free port, reported when listening).
    const std::string scheme = "wss://";
    if (url->rfind(scheme, 0) != 0) return Result<ServerOptions>::fail("the listen URL must begin with wss://");
    std::string rest = url->substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon separates the port, so "[::]:8080" gives host "[::]", then "::" once the
    // brackets are off. With no colon the host stays empty and fails the address check.
    const size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = colon == std::string::npos ? std::nullopt : port_of(rest.substr(colon + 1), true);
    if (!is_ip_literal(host) || !port)
        return Result<ServerOptions>::fail("the listen URL must be wss://ADDRESS:PORT with an IP address");
    out.listen = {host, *port};
    return out;
}

}  // namespace wst
