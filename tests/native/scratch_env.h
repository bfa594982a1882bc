// A private directory for a test, with HOME inside it and stand-in
// programs first on PATH; both are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scratch {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Sets the mode outright after the write, so the umask has no say: 0744, readable by others but
// executable only for the owner, who is the user running the tests.
inline void write_exec(const fs::path& p, const std::string& text) {
    write_file(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Follows links, as stat does. The mask drops the file type and keeps the permission, setuid,
// setgid and sticky bits; a path that cannot be examined gives 0.
inline unsigned mode_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class Env : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/tesmora-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        home_ = dir_ / "home";
        bin_ = dir_ / "bin";
        fs::create_directories(home_);
        fs::create_directories(bin_);
        // Both values are saved before the first setenv; later, TearDown would put the scratch
        // values back.
        save("HOME", old_home_, had_home_);
        save("PATH", old_path_, had_path_);
        setenv("HOME", home_.c_str(), 1);
        setenv("PATH", (bin_.string() + ":" + (had_path_ ? old_path_ : "/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override {
        restore("HOME", old_home_, had_home_);
        restore("PATH", old_path_, had_path_);
        fs::remove_all(dir_);
    }
    fs::path state() const { return home_ / ".tesmoravpn"; }

    fs::path dir_, home_, bin_;

private:
    static void save(const char* name, std::string& value, bool& had) {
        const char* v = std::getenv(name);
        // Keeps an unset variable apart from an empty one, so that restore can unset it again.
        had = v != nullptr;
        value = v ? v : "";
    }
    static void restore(const char* name, const std::string& value, bool had) {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string old_home_, old_path_;
    bool had_home_ = false, had_path_ = false;
};

}  // namespace scratch
