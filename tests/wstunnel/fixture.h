// Shared pieces of the wstunnel tests: the certificate authority made for
// the run (test_pki.h), the real program started as a child with its output
// in a file, and a way to make the child trust the test CA through the system trust
// store (a private mount namespace with the CA bundle replaced).
#pragma once

#include "test_pki.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wst_test {

using namespace std::chrono_literals;

// The run's CA and certificates, and the bash runner, shared with the
// native suite.
using test_fixtures::Pki;
using test_fixtures::PkiSuite;
using test_fixtures::run_shell;

// Why the child cannot be made to trust the test CA here, or "".
inline std::string private_trust_unavailable() {
    if (geteuid() != 0) return "needs root for a private mount namespace";
    if (!run_shell("/", "unshare -m true").empty()) return "cannot create a mount namespace here";
    if (!g_file_test("/etc/ssl/certs/ca-certificates.crt", G_FILE_TEST_EXISTS)) return "no system CA bundle";
    return "";
}

// ARGV run in a private mount namespace whose system CA bundle is CA_FILE.
inline std::vector<std::string> trusting(const std::string& ca_file, const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", ca_file};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the default main context (servers in this process) while waiting.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    return true;
}

// A child process with standard output and error in a file.
struct Child {
    GSubprocess* process = nullptr;
    std::string log_path;

    Child(const std::vector<std::string>& argv, const std::string& log) : log_path(log) {
        std::vector<const gchar*> args;
        for (const auto& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
        g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
        GError* error = nullptr;
        process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
        g_object_unref(launcher);
        if (!process) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!process) return;
        stop();
        g_object_unref(process);
    }

    std::string log() const { return read_file(log_path); }
    // GLib reaps the child on its own; the identifier goes when it has ended.
    bool running() const { return process && g_subprocess_get_identifier(process) != nullptr; }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return wait_for([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // TERM, then the exit status (-1 when it had to be killed).
    int stop() {
        if (!process) return -1;
        if (running()) g_subprocess_send_signal(process, SIGTERM);
        if (!wait_for([&] { return !running(); }, 5s)) {
            g_subprocess_force_exit(process);
            g_subprocess_wait(process, nullptr, nullptr);
            return -1;
        }
        g_subprocess_wait(process, nullptr, nullptr);
        return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    }
};

// A loopback port free at the moment of asking.
inline uint16_t free_port(GSocketType type = G_SOCKET_TYPE_STREAM) {
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, type, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(lo, 0);
    g_socket_bind(s, any, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
    const uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(lo);
    g_object_unref(s);
    return port;
}

// A UDP socket on loopback with a port of its own.
inline GSocket* udp_socket(uint16_t port = 0) {
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(lo, port);
    const gboolean bound = g_socket_bind(s, address, FALSE, nullptr);
    g_object_unref(address);
    g_object_unref(lo);
    if (!bound) g_clear_object(&s);
    return s;
}

inline uint16_t local_port(GSocket* s) {
    GSocketAddress* a = g_socket_get_local_address(s, nullptr);
    const uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a));
    g_object_unref(a);
    return port;
}

// Sends every datagram back where it came from, from the main context.
struct UdpEcho {
    GSocket* socket = udp_socket();
    GSource* source = nullptr;
    int received = 0;

    UdpEcho() {
        g_socket_set_blocking(socket, FALSE);
        source = g_socket_create_source(socket, G_IO_IN, nullptr);
        g_source_set_callback(source, G_SOURCE_FUNC(+[](GSocket* s, GIOCondition, gpointer data) -> gboolean {
            char buffer[65536];
            GSocketAddress* from = nullptr;
            const gssize n = g_socket_receive_from(s, &from, buffer, sizeof buffer, nullptr, nullptr);
            if (n >= 0 && from) {
                ++static_cast<UdpEcho*>(data)->received;
                g_socket_send_to(s, from, buffer, static_cast<gsize>(n), nullptr, nullptr);
            }
            if (from) g_object_unref(from);
            return G_SOURCE_CONTINUE;
        }), this, nullptr);
        g_source_attach(source, nullptr);
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    ~UdpEcho() {
        g_source_destroy(source);
        g_source_unref(source);
        g_object_unref(socket);
    }
    uint16_t port() const { return local_port(socket); }
};

}  // namespace wst_test
