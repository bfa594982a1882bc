/*
 * Checks how a desktop describes itself to a server: platform, model, system version and client
 * version. Raw text from files, a program or the environment is chosen by precedence first and
 * then cleaned and cut to a length, and much of what is tested here lies in that order. Most cases
 * go through a fixture that replaces the sources with scratch files and lambdas, so the machine's
 * real name has no influence. The last two tests use the real sources and therefore check only
 * what holds on any machine.
 */
#include "device/metadata.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Repeats whole strings, so a multibyte character is never split; a count of zero or less gives an
// empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DeviceMetadata, BoundDeviceText) {
    struct Case { std::string in; size_t limit; std::string out; };
    // Trimming comes before the cut. Two blanks, 99 letters and " b" trim to 101 characters, and
    // the cut at 100 leaves the letters and one blank, which stays. A blank followed by 99 letters
    // loses only the blank. Limits count characters: 150 two-byte letters become 100 letters, or
    // 200 bytes.
    const Case cases[] = {
        {"  name\n", 100, "name"},
        {"work\tstation", 100, "workstation"},                       // dropped, not replaced
        {"a\u0085b\u0085", 100, "ab"},                               // C1 control
        {"\x7f\x01" "x\x1f", 100, "x"},
        {"\u00a0no\u00a0break\u00a0", 100, "no\u00a0break"},        // NBSP is white space, not control
        {"\u3000\u2003wide\u2028", 100, "wide"},
        {repeat("h", 150), 100, repeat("h", 100)},
        {" " + repeat("h", 99), 100, repeat("h", 99)},
        {"  " + repeat("a", 99) + " b", 100, repeat("a", 99) + " "},  // the cut is not trimmed again
        {repeat("\u00e9", 150), 100, repeat("\u00e9", 100)},          // characters, not bytes
        {repeat("\U0001F600", 50), 48, repeat("\U0001F600", 48)},
        {"\x01\x02\x03", 100, ""},
        {"Linux", 32, "Linux"},
    };
    for (const auto& c : cases) EXPECT_EQ(bound_device_text(c.in, c.limit), c.out) << c.in;
}

// Each case writes its own /etc/hostname and /etc/os-release stand-ins and
// answers the hostname program and the environment.
class DeviceMetadataSources : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, and the removal below
        // clears what an earlier process with the same number may have left.
        root = fs::temp_directory_path() / ("device-metadata-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    struct Given {
        std::optional<std::string> hostname_file;
        std::optional<std::string> program;  // the hostname program's output; nothing: it failed
        std::map<std::string, std::string> env;
        std::optional<std::string> os_release;
    };

    // Lays out the sources for one case and reads the record through them. An unset optional means
    // the source is missing, which the cases keep apart from an empty one.
    DesktopDeviceMetadata run(const Given& g) {
        DeviceSources s;
        s.hostname_path = (root / "hostname").string();
        s.os_release_path = (root / "os-release").string();
        // The directory is shared by the cases of a test, so a file from the case before would
        // otherwise stand in for a missing one.
        fs::remove(s.hostname_path);
        fs::remove(s.os_release_path);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before it is read. Binary mode keeps invalid bytes and CRLF as given.
        if (g.hostname_file) std::ofstream(s.hostname_path, std::ios::binary) << *g.hostname_file;
        if (g.os_release) std::ofstream(s.os_release_path, std::ios::binary) << *g.os_release;
        s.run_hostname = [g] { return g.program; };
        // Answers from the case's map alone, so a HOSTNAME set in the shell that runs the tests
        // cannot leak in.
        s.env = [g](const char* name) -> std::optional<std::string> {
            auto it = g.env.find(name);
            if (it == g.env.end()) return std::nullopt;
            return it->second;
        };
        return desktop_device_metadata(s);
    }

    fs::path root;
};

TEST_F(DeviceMetadataSources, ModelFromTheFirstSourceThatGivesAName) {
    struct Case { const char* what; Given given; std::string model; };
    // A blank file or blank program output passes the turn on, but a HOSTNAME of blanks is taken,
    // cleans to nothing and gives the fallback instead of "pc". A file of control characters is
    // likewise chosen before cleaning, so HOSTNAME is not consulted. Invalid UTF-8 rules out the
    // file and the variable, while program output keeps its place with U+FFFD for the bad byte.
    const Case cases[] = {
        {"file, trimmed", {"  laptop\n", "other", {}, {}}, "laptop"},
        {"empty file: the program", {"", "from-program\n", {}, {}}, "from-program"},
        {"blank file: the program", {" \n\t\n", "from-program", {}, {}}, "from-program"},
        {"no file: the program", {{}, "from-program", {}, {}}, "from-program"},
        {"file not UTF-8 counts as unreadable", {"bad\xff\xfe", "from-program", {}, {}}, "from-program"},
        {"program output decoded lossily", {{}, "ab\xff" "cd\n", {}, {}}, "ab\ufffdcd"},
        {"program failed: HOSTNAME", {{}, {}, {{"HOSTNAME", " env-host "}, {"COMPUTERNAME", "pc"}}, {}}, "env-host"},
        {"blank program output: HOSTNAME", {{}, "  \n", {{"HOSTNAME", "env-host"}}, {}}, "env-host"},
        {"no HOSTNAME: COMPUTERNAME", {{}, {}, {{"COMPUTERNAME", "pc"}}, {}}, "pc"},
        {"HOSTNAME not UTF-8: COMPUTERNAME", {{}, {}, {{"HOSTNAME", "\xc3("}, {"COMPUTERNAME", "pc"}}, {}}, "pc"},
        {"blank HOSTNAME wins, then the fallback", {{}, {}, {{"HOSTNAME", "   "}, {"COMPUTERNAME", "pc"}}, {}},
         "x86_64"},
        {"nothing at all", {{}, {}, {}, {}}, "x86_64"},
        {"only control characters", {"\x01\x02", {}, {{"HOSTNAME", "env-host"}}, {}}, "x86_64"},
        {"tab inside", {"work\tstation\n", {}, {}, {}}, "workstation"},
        {"150 characters", {repeat("n", 150), {}, {}, {}}, repeat("n", 100)},
        {"multibyte cut by characters", {repeat("\u00fc", 120), {}, {}, {}}, repeat("\u00fc", 100)},
        {"U+0085 and no-break space", {"\u00a0my\u0085host\u00a0\n", {}, {}, {}}, "myhost"},
    };
    for (const auto& c : cases) {
        const auto m = run(c.given);
        EXPECT_EQ(m.device_model, c.model) << c.what;
        // Platform and client version do not depend on the sources, so they are expected unchanged
        // in every case.
        EXPECT_EQ(m.device_platform, "Linux") << c.what;
        EXPECT_EQ(m.client_version, "0.2.99") << c.what;
    }
}

TEST_F(DeviceMetadataSources, OsVersionFromTheFirstNonEmptyPrettyName) {
    struct Case { const char* what; std::optional<std::string> os_release; std::string version; };
    // An empty quoted value does not end the search; the next PRETTY_NAME line is tried. All
    // quotes at the ends go, so ""a"b"" gives a"b. A value of control characters is non-empty when
    // chosen and empty once cleaned, and stays empty, unlike the model, which has a fallback at
    // that point.
    const Case cases[] = {
        {"missing file", {}, "Linux"},
        {"not UTF-8", std::string("PRETTY_NAME=\"Debian\xff\"\n"), "Linux"},
        {"no PRETTY_NAME", std::string("NAME=Debian\nID=debian\n"), "Linux"},
        {"empty quoted value, then a name",
         std::string("NAME=x\nPRETTY_NAME=\"\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
         "Debian GNU/Linux 12 (bookworm)"},
        {"blank before '=' or lower case not taken", std::string("PRETTY_NAME =A\npretty_name=B\n"), "Linux"},
        {"single quotes kept", std::string("PRETTY_NAME='Single'\n"), "'Single'"},
        {"CRLF and blanks around the line", std::string("  PRETTY_NAME=\" Fedora 40 \"  \r\n"), "Fedora 40"},
        {"last line without newline", std::string("ID=arch\nPRETTY_NAME=Arch Linux"), "Arch Linux"},
        {"only the outer quotes go", std::string("PRETTY_NAME=\"\"a\"b\"\"\n"), "a\"b"},
        {"60 characters", "PRETTY_NAME=\"" + repeat("o", 60) + "\"\n", repeat("o", 48)},
        {"only control characters: empty, no fallback", std::string("PRETTY_NAME=\"\x01\x02\"\n"), ""},
        {"shell expansions not interpreted", std::string("PRETTY_NAME=\"$NAME ${ID}\"\n"), "$NAME ${ID}"},
    };
    for (const auto& c : cases) EXPECT_EQ(run({"host", {}, {}, c.os_release}).device_os_version, c.version) << c.what;
}

// Reads the real machine, so the values are only bounded; the names and order of the keys are
// fixed.
TEST(DeviceMetadata, CommandAnswersTheRecordInFieldOrderFromThisMachine) {
    const Answer a = desktop_device_metadata_body(nlohmann::json::object(), AppHandle{});
    ASSERT_TRUE(a.ok);
    std::vector<std::string> keys;
    for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_platform", "device_model", "device_os_version", "client_version"}));
    EXPECT_FALSE(a.value["device_model"].get<std::string>().empty());
    // The limit is 48 characters, and size() counts bytes. A UTF-8 character takes up to four, so
    // 192 bytes is the most allowed.
    EXPECT_LE(a.value["device_os_version"].get<std::string>().size(), 48u * 4);
}

// The output is passed on raw with its newline; trimming is left to the later steps.
TEST(DeviceMetadata, TheHostnameProgramIsRunAndItsOutputCaptured) {
    const auto output = system_device_sources().run_hostname();
    if (!output) GTEST_SKIP() << "no hostname program on this machine";
    char name[256] = {};
    // The length leaves out the last byte of the zeroed buffer, so the name is terminated even
    // when it is cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(*output, std::string(name) + "\n");
}

}  // namespace
