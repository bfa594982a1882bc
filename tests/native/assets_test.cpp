/*
 * Checks asset serving against small hand-built tables and against the table embedded in the
 * program. The fixture compresses bodies with Brotli and lends its bytes to the table, so it has
 * to outlive the span it returns. The last test sends each embedded script through serve_asset,
 * hashes what comes back and looks for that hash in the page policy, which ties the asset table,
 * the hash list and the policy text together.
 */
#include "core/builtin_config.h"
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace {

std::string compress(const std::string& s) {
    // BrotliEncoderCompress reads size as the buffer's capacity and writes the compressed length
    // back into it. The string therefore starts at the worst case and is cut afterwards; without
    // the cut the blob would end in zero bytes.
    size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

struct Fixture {
    std::vector<std::string> blobs;
    std::vector<EmbeddedAsset> table;
    // Blob, path and size share one index across three vectors. SIZE_MAX means the body's true
    // length; another value goes into the table unchanged, so a test can make the declared size
    // disagree with the data.
    void add(std::string path, const std::string& body, size_t claimed = SIZE_MAX) {
        blobs.push_back(compress(body));
        paths.push_back(std::move(path));
        sizes.push_back(claimed == SIZE_MAX ? body.size() : claimed);
    }
    // Entries point into the strings held by blobs, and the span points into table, so a later add
    // or build leaves an earlier span stale.
    std::span<const EmbeddedAsset> build() {
        table.clear();
        for (size_t i = 0; i < blobs.size(); ++i)
            table.push_back({paths[i], reinterpret_cast<const unsigned char*>(blobs[i].data()), blobs[i].size(), sizes[i]});
        return table;
    }
    std::vector<std::string> paths;
    std::vector<size_t> sizes;
};

TEST(Assets, LookupAndFallbackToStartPage) {
    Fixture f;
    f.add("/index.html", "<html>start</html>");
    f.add("/assets/index-abc.js", "console.log(1)");
    f.add("/fonts/inter_400.ttf", std::string(3000, '\x01'));
    const auto table = f.build();

    struct Case { std::string request, served, type; };
    const Case cases[] = {
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript; charset=utf-8"},
        {"/fonts/inter_400.ttf", "/fonts/inter_400.ttf", "font/ttf"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/settings/stealth", "/index.html", "text/html; charset=utf-8"},
        {"/assets/missing.js", "/index.html", "text/html; charset=utf-8"},
        {"/../index.html", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto a = serve_asset(table, c.request);
        ASSERT_TRUE(a) << c.request << ": " << a.error();
        EXPECT_EQ(a->path, c.served) << c.request;
        EXPECT_EQ(a->content_type, c.type) << c.request;
        EXPECT_EQ(a->is_html, c.served == "/index.html");
    }
    EXPECT_EQ(serve_asset(table, "/fonts/inter_400.ttf")->body, std::string(3000, '\x01'));
}

TEST(Assets, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.css", "text/css; charset=utf-8"}, {"/a.png", "image/png"}, {"/world-map.svg", "image/svg+xml"},
        {"/x.ttf", "font/ttf"}, {"/x.bin", "application/octet-stream"}, {"/x.html", "text/html; charset=utf-8"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Assets, DamagedOrMissingTableIsAnErrorNotGarbage) {
    Fixture f;
    f.add("/index.html", "<html>start</html>", 5);  // the table lies about the size
    // The body is 18 bytes long while the table claims 5, and serving reports an error instead of
    // a shortened page.
    EXPECT_FALSE(serve_asset(f.build(), "/"));

    Fixture empty;
    EXPECT_FALSE(serve_asset(empty.build(), "/"));

    const unsigned char junk[] = {1, 2, 3, 4};
    EXPECT_FALSE(brotli_decompress(junk, sizeof junk, 10));
}

// The real build output: the page names its script and stylesheet, and the
// policy served with it covers exactly the embedded scripts.
TEST(Assets, EmbeddedInterfaceIsCoveredByThePolicy) {
    ASSERT_GE(sodium_init(), 0);
    auto index = serve_asset(embedded_assets(), "/index.html");
    ASSERT_TRUE(index) << index.error();
    EXPECT_NE(index->body.find("<title>TesmoraVPN</title>"), std::string::npos);
    EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
    ASSERT_TRUE(serve_asset(embedded_assets(), m[1].str())->path == m[1].str());
    ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"re(href="(/assets/index-[^"]+\.css)")re")));

    const auto policy = page_policy(content_security_policy(), embedded_script_hashes());
    size_t scripts = 0;
    for (const auto& a : embedded_assets()) {
        if (!a.path.ends_with(".js")) continue;
        ++scripts;
        // The digest covers the decompressed body, which is what a browser hashes, not the Brotli
        // data stored in the table.
        auto body = serve_asset(embedded_assets(), a.path);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body->body.data()), body->body.size());
        // A 32-byte digest becomes 44 base64 characters with padding, 45 bytes with the closing
        // zero, so 64 is enough.
        char b64[64];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        EXPECT_NE(policy.find("'sha256-" + std::string(b64) + "'"), std::string::npos) << a.path;
    }
    EXPECT_GE(scripts, 1u);
    // Equal counts catch a leftover hash that belongs to no embedded script, which the lookup in
    // the loop can't notice.
    EXPECT_EQ(embedded_script_hashes().size(), scripts);
    EXPECT_EQ(index->body.find("<script>"), std::string::npos) << "inline scripts are blocked by the policy";
}

}  // namespace
