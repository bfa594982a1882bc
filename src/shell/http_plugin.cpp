#include "shell/http_plugin.h"

#include "core/command_args.h"
#include "shell/http_errors.h"
#include "shell/url_scope.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>

namespace {

constexpr gsize kReadChunk = 64 * 1024;
// Bodies are read into the plugin as soon as the head is in, so that the
// connection goes back to the session whether or not the page ever reads
// the body; past this size the read fails and the connection is dropped.
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// Content codings undone one after the other (gzip, gzip): a few layers
// serve every real answer; more only multiply the work.
constexpr size_t kMaxCodings = 4;
// What a layer below the last may make: a compressed form is not much
// larger than what it holds, and the cap keeps a stream that expands in an
// inner layer (empty blocks by the million) from holding the loop.
constexpr size_t kMaxInnerBytes = 2 * kMaxBody;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Client;

// One content coding undone. Deflate comes in two forms: the zlib stream
// its name promises, and the bare deflate stream (no zlib header) many
// servers send; the first two bytes tell which, so the converter is made
// once they are in.
struct DecodeLayer {
    bool deflate = false;
    GConverter* converter = nullptr;
    std::string head;   // deflate's first bytes, until the form is known
    uint64_t made = 0;  // bytes this layer has put out
    bool finished = false;
};

// Head: the head is answered and the body is being read in, or is in.
// Reading: the page waits for the body.
enum class State { Created, Sending, Head, Reading, Done };

struct Request {
    std::shared_ptr<Client> client;
    uint64_t rid = 0;
    UriPtr url;  // the current hop
    std::string method;
    HeaderList headers;
    std::optional<std::string> body;
    bool follow = true;
    int redirects_left = 0;

    State state = State::Created;
    GCancellable* cancel = g_cancellable_new();
    SoupMessage* msg = nullptr;
    GInputStream* stream = nullptr;
    guint deadline = 0;
    HttpStage stage = HttpStage::Idle;
    ReplyFn pending;
    std::string text;
    bool read_in_flight = false;
    bool body_done = false;
    std::optional<std::string> body_error;
    // The body as it came off the wire, before any decoding: its length is
    // what Content-Length announces.
    uint64_t wire_bytes = 0;
    // The Content-Encoding's layers, the one applied last first; none for
    // plain bodies.
    std::vector<DecodeLayer> layers;

    ~Request();
};

struct Client {
    HttpClientOptions options;
    HttpScope scope;
    HttpScope credential_scope;  // where Authorization may go
    std::string scope_error;     // a broken scope refuses every request
    SoupSession* session = nullptr;
    std::map<uint64_t, std::shared_ptr<Request>> requests;
    uint64_t next_rid = 1;

    ~Client() {
        if (session) g_object_unref(session);
        if (options.tls_database) g_object_unref(options.tls_database);
    }
};

using RequestRef = std::shared_ptr<Request>;

std::string uri_text(GUri* uri) {
    gchar* s = g_uri_to_string_partial(uri, G_URI_HIDE_PASSWORD);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Closing a body stream that was not read to its end drops the connection
// instead of reading the rest; done asynchronously so nothing waits on it.
void close_stream(GInputStream* stream) {
    if (!stream) return;
    g_input_stream_close_async(
        stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
            g_object_unref(source);
        },
        nullptr);
}

Request::~Request() {
    if (deadline) g_source_remove(deadline);
    if (msg) {
        g_signal_handlers_disconnect_by_data(msg, this);
        g_object_unref(msg);
    }
    close_stream(stream);
    for (auto& layer : layers)
        if (layer.converter) g_object_unref(layer.converter);
    g_object_unref(cancel);
}

// Ends the request: answers the page if a call is waiting, forgets the id
// and stops whatever still runs.
void finish(const RequestRef& r, std::optional<Answer> answer) {
    if (r->state == State::Done) return;
    r->state = State::Done;
    if (r->deadline) {
        g_source_remove(r->deadline);
        r->deadline = 0;
    }
    g_cancellable_cancel(r->cancel);
    // A stream with a read in flight is closed once that read has ended.
    if (!r->read_in_flight) close_stream(std::exchange(r->stream, nullptr));
    r->client->requests.erase(r->rid);
    if (auto reply = std::exchange(r->pending, nullptr); reply && answer) reply(std::move(*answer));
}

gpointer box(const RequestRef& r) { return new RequestRef(r); }
RequestRef unbox(gpointer data) {
    std::unique_ptr<RequestRef> owned(static_cast<RequestRef*>(data));
    return *owned;
}

SoupSession* session_of(Client& c) {
    if (c.session) return c.session;
    c.session = soup_session_new();
    if (c.options.tls_database) soup_session_set_tls_database(c.session, c.options.tls_database);
    if (!c.options.cookie_jar.empty()) {
        // The jar holds session cookies of the service: the user's alone.
        gchar* dir = g_path_get_dirname(c.options.cookie_jar.c_str());
        g_mkdir_with_parents(dir, 0700);
        g_free(dir);
        const int fd = g_open(c.options.cookie_jar.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            close(fd);
        }
        SoupCookieJar* jar = soup_cookie_jar_text_new(c.options.cookie_jar.c_str(), FALSE);
        soup_session_add_feature(c.session, SOUP_SESSION_FEATURE(jar));
        g_object_unref(jar);
    }
    return c.session;
}

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    static_cast<Request*>(data)->stage = stage_after(event);
}

// The request is on the wire: whatever fails now fails past the handshake,
// also on a kept connection, which sends no network events at all.
void on_wrote_headers(SoupMessage*, gpointer data) { static_cast<Request*>(data)->stage = HttpStage::Connected; }

nlohmann::ordered_json head_of(const Request& r) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(r.msg));
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) headers.push_back({name, value});
    const char* reason = soup_message_get_reason_phrase(r.msg);
    nlohmann::ordered_json head;
    head["status"] = soup_message_get_status(r.msg);
    head["statusText"] = reason ? reason : "";
    head["url"] = uri_text(r.url.get());
    head["headers"] = std::move(headers);
    head["rid"] = r.rid;
    return head;
}

void send_hop(const RequestRef& r);

bool is_followed_redirect(guint status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void erase_header(HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// The next hop of a redirect the page asked us to follow. Answers false
// when the request has been finished with an error instead.
bool follow_redirect(const RequestRef& r, guint status) {
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(r->msg), "Location");
    if (!location) return false;
    const std::string here = uri_text(r->url.get());
    auto fail = [&](const std::string& why) {
        finish(r, Answer::fail("error following redirect for url (" + here + "): " + why));
        return true;
    };
    if (r->redirects_left <= 0) return fail("too many redirects");
    if (has_control_byte(location)) return fail("invalid redirect location");
    GError* error = nullptr;
    GUri* next = g_uri_parse_relative(r->url.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
    if (!next) {
        g_error_free(error);
        return fail("invalid redirect location");
    }
    UriPtr next_url(next);
    if (!http_scope_allows(r->client->scope, next_url.get()))
        return fail("redirect to " + uri_text(next_url.get()) + " is outside the HTTP scope");
    --r->redirects_left;

    // The credentials are for the API host alone.
    if (!http_scope_allows(r->client->credential_scope, next_url.get())) erase_header(r->headers, "Authorization");
    const bool to_get = (status == 303 && r->method != "HEAD") || ((status == 301 || status == 302) && r->method == "POST");
    if (to_get) {
        r->method = "GET";
        r->body.reset();
        for (auto name : {"Content-Type", "Content-Length", "Content-Encoding"}) erase_header(r->headers, name);
    }
    close_stream(std::exchange(r->stream, nullptr));
    r->url = std::move(next_url);
    send_hop(r);
    return true;
}

bool has_no_body(const Request& r, guint status) {
    return r.method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

bool announced_empty(SoupMessageHeaders* headers) {
    return soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
           soup_message_headers_get_content_length(headers) == 0;
}

// A body is framed by one length. Lengths that disagree, or one that is no
// number, leave its end unknown (libsoup would go by the last one, or read
// "-5" as nothing): the answer is an error, never a body cut short or run
// on. One value repeated (as a proxy may add it) is that length.
std::optional<std::string> content_length_fault(SoupMessageHeaders* headers) {
    const char* list = soup_message_headers_get_list(headers, "Content-Length");
    if (!list) return std::nullopt;
    std::optional<uint64_t> length;
    std::optional<std::string> fault;
    gchar** items = g_strsplit(list, ",", -1);
    for (gchar** item = items; *item && !fault; ++item) {
        const std::string value = g_strstrip(*item);
        uint64_t number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return c >= '0' && c <= '9';
        });
        if (!digits || ec != std::errc() || end != value.data() + value.size() ||
            number > static_cast<uint64_t>(G_MAXINT64))
            fault = "invalid Content-Length";
        else if (length && *length != number)
            fault = "conflicting Content-Length values: " + std::to_string(*length) + " and " + std::to_string(number);
        else
            length = number;
    }
    g_strfreev(items);
    return fault;
}

void read_more(const RequestRef& r);

// The body's decoders, from the answer's Content-Encoding: the coding
// named last was applied last and is undone first. libsoup's own decoder
// is off: it takes a compressed stream that stops part-way for a whole
// one, and a cut-short body must fail.
Result<std::vector<DecodeLayer>> decoders_for(SoupMessageHeaders* headers) {
    using R = Result<std::vector<DecodeLayer>>;
    const char* list = soup_message_headers_get_list(headers, "Content-Encoding");
    std::vector<DecodeLayer> layers;
    if (!list) return layers;
    std::vector<std::string> codings;
    gchar** items = g_strsplit(list, ",", -1);
    for (gchar** item = items; *item; ++item) {
        const std::string coding = g_strstrip(*item);
        if (!coding.empty() && !iequals(coding, "identity")) codings.push_back(coding);
    }
    g_strfreev(items);
    for (const auto& coding : codings)
        if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip") && !iequals(coding, "deflate"))
            return R::fail("unsupported content encoding: " + std::string(list));
    if (codings.size() > kMaxCodings) return R::fail("too many content encodings: " + std::string(list));
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        DecodeLayer layer;
        layer.deflate = iequals(*coding, "deflate");
        if (!layer.deflate) layer.converter = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
        layers.push_back(std::move(layer));
    }
    return layers;
}

// A zlib stream opens with two bytes: the method deflate with a window of
// at most 32 KiB, and a check that makes them a multiple of 31.
bool zlib_header(std::string_view head) {
    if (head.size() < 2) return false;
    const auto first = static_cast<unsigned char>(head[0]);
    const auto second = static_cast<unsigned char>(head[1]);
    return (first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

// Runs DATA through layer I and the ones after it, into the text; AT_END
// when layer I's input has nothing more. Answers the failure's cause, if
// any.
std::optional<std::string> decode_into(Request& r, size_t i, const char* data, size_t size, bool at_end) {
    if (i == r.layers.size()) {
        if (r.text.size() + size > kMaxBody) return "response body larger than 4 MiB";
        r.text.append(data, size);
        return std::nullopt;
    }
    DecodeLayer& layer = r.layers[i];
    // What follows the end of a compressed stream is not part of it.
    if (layer.finished) return std::nullopt;
    std::string held;
    if (!layer.converter) {
        layer.head.append(data, size);
        if (layer.head.size() < 2 && !at_end) return std::nullopt;
        layer.converter = G_CONVERTER(g_zlib_decompressor_new(
            zlib_header(layer.head) || layer.head.size() < 2 ? G_ZLIB_COMPRESSOR_FORMAT_ZLIB
                                                              : G_ZLIB_COMPRESSOR_FORMAT_RAW));
        held = std::exchange(layer.head, {});
        data = held.data();
        size = held.size();
    }
    char out[16 * 1024];
    for (;;) {
        gsize taken = 0;
        gsize made = 0;
        GError* error = nullptr;
        const GConverterResult result =
            g_converter_convert(layer.converter, data, size, out, sizeof out,
                                at_end ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &taken, &made, &error);
        if (result == G_CONVERTER_ERROR) {
            const bool partial = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
            std::string why = error->message;
            g_error_free(error);
            if (partial && !at_end) return std::nullopt;  // the rest is still to come
            if (partial) return "compressed response body cut short";
            return "error decoding response body: " + why;
        }
        layer.made += made;
        if (i + 1 < r.layers.size() && layer.made > kMaxInnerBytes) return "response body larger than 4 MiB";
        if (made > 0)
            if (auto failed = decode_into(r, i + 1, out, made, false)) return failed;
        data += taken;
        size -= taken;
        if (result == G_CONVERTER_FINISHED) {
            layer.finished = true;
            return decode_into(r, i + 1, nullptr, 0, true);
        }
        if (size == 0 && made < sizeof out && !at_end) return std::nullopt;
        if (taken == 0 && made == 0)
            return at_end ? "compressed response body cut short" : "error decoding response body";
    }
}

// The wire has ended: a body shorter than announced, or a compressed stream
// that never reached its end, is not the whole body.
std::optional<std::string> check_body_end(Request& r) {
    SoupMessageHeaders* headers = soup_message_get_response_headers(r.msg);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
        const goffset announced = soup_message_headers_get_content_length(headers);
        if (announced >= 0 && r.wire_bytes < static_cast<uint64_t>(announced))
            return "response body shorter than announced: " + std::to_string(r.wire_bytes) + " of " +
                   std::to_string(announced) + " bytes";
    }
    if (!r.layers.empty()) return decode_into(r, 0, nullptr, 0, true);
    return std::nullopt;
}

// The body is in (or failed): the connection is freed, and a page waiting
// for the body gets it.
void body_ended(const RequestRef& r, std::optional<std::string> error) {
    close_stream(std::exchange(r->stream, nullptr));
    r->body_done = true;
    if (error) {
        r->text.clear();
        r->body_error = std::move(error);
    }
    if (r->state != State::Reading) return;
    if (r->body_error)
        finish(r, Answer::fail(*r->body_error));
    else
        finish(r, Answer::of(std::move(r->text)));
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    RequestRef r = unbox(data);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (r->state != State::Sending) {  // cancelled or timed out meanwhile: already answered
        close_stream(stream);
        g_clear_error(&error);
        return;
    }
    if (!stream) {
        const auto failure = failure_from(error, r->stage, soup_message_get_tls_peer_certificate_errors(r->msg), false);
        g_error_free(error);
        finish(r, Answer::fail(send_error_text(uri_text(r->url.get()), transport_cause(failure))));
        return;
    }
    r->stream = stream;
    const guint status = soup_message_get_status(r->msg);
    if (r->follow && is_followed_redirect(status) && follow_redirect(r, status)) return;
    r->state = State::Head;
    SoupMessageHeaders* headers = soup_message_get_response_headers(r->msg);
    if (has_no_body(*r, status)) {
        close_stream(std::exchange(r->stream, nullptr));
        r->body_done = true;
    } else if (auto fault = content_length_fault(headers)) {
        body_ended(r, body_error_text(uri_text(r->url.get()), *fault));
    } else if (announced_empty(headers)) {
        close_stream(std::exchange(r->stream, nullptr));
        r->body_done = true;
    } else if (auto layers = decoders_for(headers); !layers) {
        body_ended(r, body_error_text(uri_text(r->url.get()), layers.error()));
    } else {
        r->layers = std::move(layers).value();
        read_more(r);
    }
    if (auto reply = std::exchange(r->pending, nullptr)) reply(Answer::of(head_of(*r)));
}

void send_hop(const RequestRef& r) {
    if (r->msg) {
        g_signal_handlers_disconnect_by_data(r->msg, r.get());
        g_object_unref(r->msg);
    }
    r->msg = soup_message_new_from_uri(r->method.c_str(), r->url.get());
    r->stage = HttpStage::Idle;
    // Redirects are followed here, hop by hop, so that each one is checked.
    soup_message_set_flags(r->msg, SOUP_MESSAGE_NO_REDIRECT);
    // Bodies are decoded here (decoders_for), so only what is decoded here
    // is asked for.
    soup_message_disable_feature(r->msg, SOUP_TYPE_CONTENT_DECODER);
    if (r->body) {
        GBytes* bytes = g_bytes_new(r->body->data(), r->body->size());
        soup_message_set_request_body_from_bytes(r->msg, nullptr, bytes);
        g_bytes_unref(bytes);
    }
    SoupMessageHeaders* out = soup_message_get_request_headers(r->msg);
    for (const auto& [name, value] : r->headers) soup_message_headers_replace(out, name.c_str(), value.c_str());
    soup_message_headers_replace(out, "Accept-Encoding", "gzip, deflate");
    g_signal_connect(r->msg, "network-event", G_CALLBACK(on_network_event), r.get());
    g_signal_connect(r->msg, "wrote-headers", G_CALLBACK(on_wrote_headers), r.get());
    soup_session_send_async(session_of(*r->client), r->msg, G_PRIORITY_DEFAULT, r->cancel, on_sent, box(r));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data);

void read_more(const RequestRef& r) {
    r->read_in_flight = true;
    g_input_stream_read_bytes_async(r->stream, kReadChunk, G_PRIORITY_DEFAULT, r->cancel, on_read, box(r));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    RequestRef r = unbox(data);
    r->read_in_flight = false;
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (r->state == State::Done) {
        if (bytes) g_bytes_unref(bytes);
        g_clear_error(&error);
        close_stream(std::exchange(r->stream, nullptr));
        return;
    }
    if (!bytes) {
        const auto failure = failure_from(error, HttpStage::Connected, static_cast<GTlsCertificateFlags>(0), false);
        g_error_free(error);
        body_ended(r, body_error_text(uri_text(r->url.get()), transport_cause(failure)));
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::optional<std::string> failed;
    if (size == 0) {
        failed = check_body_end(*r);
    } else if ((r->layers.empty() && r->text.size() + size > kMaxBody) || r->wire_bytes + size > kMaxBody) {
        failed = "response body larger than 4 MiB";
    } else {
        r->wire_bytes += size;
        if (!r->layers.empty())
            failed = decode_into(*r, 0, chunk, size, false);
        else
            r->text.append(chunk, size);
    }
    g_bytes_unref(bytes);
    if (size == 0 || failed) {
        body_ended(r, failed ? std::optional(body_error_text(uri_text(r->url.get()), *failed)) : std::nullopt);
        return;
    }
    read_more(r);
}

// The overall limit: whatever runs fails with the time-out text; a body
// nobody has asked for yet is dropped.
gboolean on_deadline(gpointer data) {
    auto r = static_cast<std::weak_ptr<Request>*>(data)->lock();
    if (!r) return G_SOURCE_REMOVE;
    r->deadline = 0;
    const auto timed_out = failure_from(nullptr, r->stage, static_cast<GTlsCertificateFlags>(0), true);
    const std::string url = uri_text(r->url.get());
    switch (r->state) {
    case State::Sending:
        finish(r, Answer::fail(send_error_text(url, transport_cause(timed_out))));
        break;
    case State::Reading:
        finish(r, Answer::fail(body_error_text(url, transport_cause(timed_out))));
        break;
    default:
        finish(r, std::nullopt);
        break;
    }
    return G_SOURCE_REMOVE;
}

bool is_token(std::string_view s) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The methods a browser's fetch refuses, whatever their case: they turn a
// request into a tunnel or echo its credentials back.
bool forbidden_method(std::string_view method) {
    return iequals(method, "CONNECT") || iequals(method, "TRACE") || iequals(method, "TRACK");
}

// The headers a browser's fetch never lets a page set: the client and the
// session own them.
bool forbidden_header(std::string_view name, std::string_view value) {
    static constexpr std::string_view kForbidden[] = {
        "Accept-Charset", "Accept-Encoding", "Access-Control-Request-Headers", "Access-Control-Request-Method",
        "Connection",     "Content-Length",  "Cookie",                         "Cookie2",
        "Date",           "DNT",             "Expect",                         "Host",
        "Keep-Alive",     "Origin",          "Referer",                        "Set-Cookie",
        "TE",             "Trailer",         "Transfer-Encoding",              "Upgrade",
        "Via"};
    if (std::any_of(std::begin(kForbidden), std::end(kForbidden), [&](std::string_view f) { return iequals(name, f); }))
        return true;
    if (starts_with_ci(name, "Proxy-") || starts_with_ci(name, "Sec-")) return true;
    // Method overrides only when they name a method fetch forbids.
    if (iequals(name, "X-HTTP-Method") || iequals(name, "X-HTTP-Method-Override") || iequals(name, "X-Method-Override")) {
        gchar** methods = g_strsplit(std::string(value).c_str(), ",", -1);
        bool bad = false;
        for (gchar** m = methods; *m; ++m) {
            bad = bad || forbidden_method(g_strstrip(*m));
        }
        g_strfreev(methods);
        return bad;
    }
    return false;
}

bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The standard methods are sent in upper case whatever the page wrote;
// any other token as it is.
std::string normalize_method(const std::string& method) {
    for (std::string_view standard : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
        if (iequals(method, standard)) return std::string(standard);
    return method;
}

Result<uint64_t> rid_arg(const nlohmann::json& args, std::string_view command) {
    const auto it = args.find("rid");
    if (it == args.end() || it->is_null())
        return Result<uint64_t>::fail(invalid_args(command, "rid", missing_key(command, "rid")));
    return optional_u64_arg(args, command, "rid", 0);
}

Answer create(const std::shared_ptr<Client>& client, const nlohmann::json& args) {
    constexpr std::string_view cmd = "fetch";
    auto url = required_string_arg(args, cmd, "url");
    if (!url) return Answer::fail(url.error());

    std::string method = "GET";
    if (auto m = args.find("method"); m != args.end() && !m->is_null()) {
        if (!m->is_string()) return Answer::fail(invalid_args(cmd, "method", unexpected_type(*m, "a string")));
        method = normalize_method(m->get<std::string>());
        if (!is_token(method)) return Answer::fail("invalid HTTP method: " + method);
        if (forbidden_method(method)) return Answer::fail("HTTP method " + method + " cannot be used by the page");
    }

    HeaderList headers;
    if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
        if (!h->is_array()) return Answer::fail(invalid_args(cmd, "headers", unexpected_type(*h, "a sequence")));
        for (const auto& pair : *h) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return Answer::fail(invalid_args(cmd, "headers", "expected [name, value] pairs of strings"));
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            if (!is_token(name)) return Answer::fail("invalid header name: " + name);
            if (!is_header_value(value)) return Answer::fail("invalid value for header " + name);
            if (forbidden_header(name, value)) return Answer::fail("header " + name + " cannot be set by the page");
            headers.emplace_back(std::move(name), std::move(value));
        }
    }

    std::optional<std::string> body;
    if (auto b = args.find("body"); b != args.end() && !b->is_null()) {
        if (!b->is_string()) return Answer::fail(invalid_args(cmd, "body", unexpected_type(*b, "a string")));
        body = b->get<std::string>();
    }

    bool follow = true;
    int redirects = client->options.default_redirect_limit;
    if (auto m = args.find("maxRedirections"); m != args.end() && !m->is_null()) {
        auto limit = optional_u64_arg(args, cmd, "maxRedirections", 0);
        if (!limit) return Answer::fail(limit.error());
        redirects = static_cast<int>(std::min<uint64_t>(limit.value(), 100));
        follow = redirects > 0;
    }

    if (!client->scope_error.empty()) return Answer::fail(client->scope_error);
    auto parsed = parse_request_url(url.value());
    if (!parsed) return Answer::fail(parsed.error());
    UriPtr uri = std::move(parsed).value();
    if (!http_scope_allows(client->scope, uri.get()))
        return Answer::fail("url not allowed by the HTTP scope: " + url.value());
    const bool has_credentials =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "Authorization"); });
    if (has_credentials && !http_scope_allows(client->credential_scope, uri.get()))
        return Answer::fail("header Authorization is sent only to the API host");

    auto r = std::make_shared<Request>();
    r->client = client;
    r->rid = client->next_rid++;
    r->url = std::move(uri);
    r->method = std::move(method);
    r->headers = std::move(headers);
    r->body = std::move(body);
    r->follow = follow;
    r->redirects_left = redirects;
    r->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(client->options.time_limit.count()), on_deadline,
        new std::weak_ptr<Request>(r), [](gpointer d) { delete static_cast<std::weak_ptr<Request>*>(d); });
    client->requests.emplace(r->rid, r);
    return Answer::of(r->rid);
}

void handle(const std::shared_ptr<Client>& client, std::string_view command, Invocation& call) {
    if (command == "fetch") {
        call.reply(create(client, call.args));
        return;
    }
    if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
        command != "fetch_cancel_body") {
        call.reply(Answer::fail(call.command + " is not available in this program"));
        return;
    }
    auto rid = rid_arg(call.args, command);
    if (!rid) {
        call.reply(Answer::fail(rid.error()));
        return;
    }
    const auto found = client->requests.find(rid.value());
    if (found == client->requests.end()) {
        // Cancelling something already over is not an error.
        if (command == "fetch_cancel" || command == "fetch_cancel_body")
            call.reply(Answer::of(nullptr));
        else
            call.reply(Answer::fail("request " + std::to_string(rid.value()) +
                                    " not found: it finished, was cancelled or timed out"));
        return;
    }
    RequestRef r = found->second;

    if (command == "fetch_cancel") {
        finish(r, Answer::fail("request cancelled"));
        call.reply(Answer::of(nullptr));
    } else if (command == "fetch_cancel_body") {
        if (r->state == State::Head || r->state == State::Reading) finish(r, Answer::fail("request cancelled"));
        call.reply(Answer::of(nullptr));
    } else if (command == "fetch_send") {
        if (r->state != State::Created) {
            call.reply(Answer::fail("request " + std::to_string(r->rid) + " was already sent"));
            return;
        }
        r->state = State::Sending;
        r->pending = std::move(call.reply);
        send_hop(r);
    } else {  // fetch_read_body
        if (r->state != State::Head) {
            call.reply(Answer::fail("request " + std::to_string(r->rid) + " has no response body to read"));
            return;
        }
        r->state = State::Reading;
        r->pending = std::move(call.reply);
        if (r->body_done) body_ended(r, std::nullopt);
    }
}

}  // namespace

std::string default_cookie_jar_path(std::string_view identifier) {
    gchar* path = g_build_filename(g_get_user_data_dir(), std::string(identifier).c_str(), "cookies.txt", nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

HttpClientOptions default_http_options(const AppContext& context) {
    HttpClientOptions options;
    options.scope = context.http_scope;
    options.cookie_jar = default_cookie_jar_path(context.package.identifier);
    options.api_origin = context.api_origin;
    return options;
}

namespace {

std::mutex live_clients_lock;
std::vector<std::weak_ptr<Client>> live_clients;

gboolean drop_connections_now(gpointer) {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(live_clients_lock);
        std::erase_if(live_clients, [](const std::weak_ptr<Client>& c) { return c.expired(); });
        for (const auto& weak : live_clients)
            if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
    for (const auto& client : clients)
        if (client->session) soup_session_abort(client->session);
    return G_SOURCE_REMOVE;
}

}  // namespace

void http_plugin_drop_connections() { g_main_context_invoke(nullptr, drop_connections_now, nullptr); }

Plugin http_plugin(HttpClientOptions options) {
    auto client = std::make_shared<Client>();
    {
        std::lock_guard lock(live_clients_lock);
        live_clients.push_back(client);
    }
    auto scope = parse_http_scope(options.scope);
    if (scope)
        client->scope = scope.value();
    else
        client->scope_error = scope.error();
    // No API origin: Authorization goes nowhere.
    if (!options.api_origin.empty()) {
        const std::string pattern = options.api_origin + "/**";
        auto credential = parse_http_scope(std::span(&pattern, 1));
        if (credential)
            client->credential_scope = credential.value();
        else
            client->scope_error = credential.error();
    }
    client->options = std::move(options);
    if (client->options.tls_database) g_object_ref(client->options.tls_database);
    return Plugin{"http", "", [client](std::string_view command, Invocation& call) { handle(client, command, call); }};
}
