// Test fixtures the native and the wstunnel suites share: a bash runner and
// the keys and certificates of one run, made with openssl in a temporary
// directory.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace test_fixtures {

// Runs SCRIPT with bash in DIR: "" when it succeeded, else its output (or
// why it could not start).
inline std::string run_shell(const std::string& dir, const std::string& script) {
    const gchar* argv[] = {"bash", "-c", script.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(dir.c_str(), const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &status, &error)) {
        std::string why = error->message;
        g_error_free(error);
        return why;
    }
    std::string text = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    return g_spawn_check_wait_status(status, nullptr) ? std::string() : text.empty() ? "failed" : text;
}

// A CA that only the client under test trusts (ca.pem); "server", signed by
// it for stealth.test, 127.0.0.1 and 127.0.0.2; "ip-only", signed for
// 127.0.0.1 alone; "rogue", self-signed for stealth.test and 127.0.0.1 and
// trusted by nobody. Each as NAME.pem with its key NAME.key.
struct Pki {
    std::string dir;
    std::string error;

    Pki() {
        gchar* d = g_dir_make_tmp("tesmora-pki-XXXXXX", nullptr);
        dir = d;
        g_free(d);
        error = run_shell(dir, R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
leaf() {  # name subjectAltName
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Tesmora test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf server "DNS:stealth.test,IP:127.0.0.1,IP:127.0.0.2"
leaf ip-only "IP:127.0.0.1"
key rogue.key
openssl req -x509 -new -key rogue.key -out rogue.pem -days 2 -subj "/CN=stealth.test" \
  -addext "subjectAltName=DNS:stealth.test,IP:127.0.0.1"
)");
    }
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;
    ~Pki() { run_shell("/", "rm -rf '" + dir + "'"); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A test suite whose tests share one Pki, made once for the suite: openssl
// takes a while.
class PkiSuite : public ::testing::Test {
protected:
    static inline Pki* pki = nullptr;
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
};

}  // namespace test_fixtures
