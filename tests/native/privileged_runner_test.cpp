// The runners against stand-in pkexec, sudo and timeout that record how
// they were called and then run the script as the current user.
#include "privileged/runner.h"
#include "core/utf8_text.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each fixture test puts small bash scripts named pkexec, sudo and timeout first on PATH, calls a
// runner, then checks the returned error text against what the scripts recorded. Flag files in the
// same scratch directory steer the scripts: dismiss, keep-stdin and short-limit. The recording
// scripts append their arguments, so one log can show several runs in order. PATH and the signal
// settings belong to the whole process, so a test or TearDown puts them back. The plain tests
// cover quoting, exit status text and UTF-8 repair without the fixture.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream closes at the end of its statement. That has to come before the script is
// started, because Linux refuses to execute a file that is still open for writing.
void write_exec(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class PrivilegedRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/tesmora-runner-XXXXXX";
        dir_ = mkdtemp(tmpl);
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        // The directory is written into each script as text, so the scripts find it whatever
        // environment they are started with.
        const std::string rec = "REC=" + dir_.string() + "\n";
        // pkexec: a dismissed prompt exits 126 without reading its input.
        write_exec(bin_ / "pkexec", "#!/bin/bash\n" + rec +
                                        "printf '%s\\n' \"$@\" >>\"$REC/pkexec.argv\"\n"
                                        "[[ -e $REC/dismiss ]] && { echo 'Request dismissed' >&2; exit 126; }\n"
                                        "[[ -e $REC/keep-stdin ]] && { cat >\"$REC/stdin\"; exec \"$@\" <\"$REC/stdin\"; }\n"
                                        "exec \"$@\"\n");
        // A first argument other than -n exits 99, so a sudo call that could prompt fails the
        // test. With keep-stdin, the input is saved first and the command then reads the saved
        // copy, which lets a test compare the bytes.
        write_exec(bin_ / "sudo", "#!/bin/bash\n" + rec +
                                      "printf '%s\\n' \"$@\" >>\"$REC/sudo.argv\"\n"
                                      "[[ $1 == -n ]] || exit 99\nshift\n"
                                      "[[ -e $REC/keep-stdin ]] && { cat >\"$REC/stdin\"; exec \"$@\" <\"$REC/stdin\"; }\n"
                                      "exec \"$@\"\n");
        // timeout: the limit it was given is recorded; a test may shorten it.
        write_exec(bin_ / "timeout", "#!/bin/bash\n" + rec +
                                         "printf '%s\\n' \"$1\" >>\"$REC/timeout.limit\"\n"
                                         "limit=$1; shift\n"
                                         "[[ -e $REC/short-limit ]] && limit=$(cat \"$REC/short-limit\")\n"
                                         "exec /usr/bin/timeout \"$limit\" \"$@\"\n");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // The old PATH stays behind the scratch directory because the scripts still need cat,
        // sleep and bash. The timeout script names /usr/bin/timeout in full, since the bare name
        // would find itself again.
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void touch(const std::string& name, const std::string& content = "") {
        std::ofstream(dir_ / name) << content;
    }
    // A file that does not exist reads as an empty string, so use fs::exists where absent and
    // empty must be told apart.
    std::string rec(const std::string& name) { return read_file(dir_ / name); }

    fs::path dir_, bin_;
    std::string old_path_;
};

// The result overshoots the asked size by less than one padding line, plus the tail. The padding
// is comment lines, so bash does nothing until it reaches the tail.
std::string big_script(size_t bytes, const std::string& tail) {
    std::string s = "#!/bin/bash\n";
    while (s.size() < bytes) s += "# padding padding padding padding padding padding padding padding\n";
    return s + tail;
}

}  // namespace

TEST(ShellQuote, QuotesEveryTextAsOneWord) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote is added and the word is opened again: 'it' then \' then 's'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b $x `id` \n$(id)"), "'a b $x `id` \n$(id)'");
}

TEST(ShellQuote, BashReadsBackTheExactValue) {
    for (const std::string_view value : {"it's", "", "''", "'\\''", "a\nb", "$(touch /nonexistent)", "`id`", "\\", "x'\n'y"}) {
        ScriptOutput out;
        // printf '%s' adds no newline, so the output must equal the value byte for byte.
        auto ran = command_with_script({"bash", {"-s"}}, "printf '%s' " + shell_quote(value) + "\n");
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(ran->out, value);
    }
}

TEST(ExitStatus, DescribesExitsAndSignals) {
    EXPECT_EQ(describe_exit_status(0), "exit status: 0");
    // A wait status keeps the exit code in its second byte and the signal in the low seven bits.
    // Bit 0x80 marks a core dump, so SIGABRT | 0x80 is 134 and still names signal 6.
    EXPECT_EQ(describe_exit_status(124 << 8), "exit status: 124");
    EXPECT_EQ(describe_exit_status(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(describe_exit_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
    // The literal is split because b is a hex digit and would otherwise become part of the \xFF
    // escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");            // truncated: one replacement
    // After E0 the next byte must be A0 to BF, so 80 cannot continue it and each of the three
    // bytes is replaced alone. In the same way ED allows only 80 to 9F. F0 9F 98 is a proper start
    // of a longer sequence and counts as one part.
    EXPECT_EQ(utf8_lossy("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // surrogate
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST_F(PrivilegedRunner, InteractiveRunPassesBashDashS) {
    auto r = run_elevated("echo to-stdout; echo to-stderr >&2; exit 0\n");
    EXPECT_TRUE(r.ok()) << r.error();
    // The arguments hold only the shell and its options; the script itself travels over standard
    // input.
    EXPECT_EQ(rec("pkexec.argv"), "bash\n-s\n--\n");
}

TEST_F(PrivilegedRunner, FailureTextsOfTheInteractiveRunner) {
    // Only standard error reaches the message: "out" in the second case is missing, while the
    // leading space and both newlines are kept. Octal 377 is the byte FF and comes back as the
    // replacement character.
    struct Case {
        std::string script, expected;
    } cases[] = {
        {"exit 1\n", "privilege operation failed: "},
        {"echo out; printf ' two lines\\n\\n' >&2; exit 3\n", "privilege operation failed:  two lines\n\n"},
        {"printf 'bad \\377 byte' >&2; exit 2\n", "privilege operation failed: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        auto r = run_elevated(c.script);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST_F(PrivilegedRunner, NoninteractiveRunUsesLimit20Or30) {
    auto r = run_elevated_noninteractive("exit 0\n");
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rec("sudo.argv"), "-n\ntimeout\n20\nbash\n-s\n--\n");
    {
        // The scope raises the limit from 20 to 30 and ends with this block, so the flag must be
        // down again right after it.
        SoftElevationScope soft;
        EXPECT_TRUE(SOFT_ELEVATED.load());
        EXPECT_TRUE(run_elevated_noninteractive("exit 0\n").ok());
    }
    EXPECT_FALSE(SOFT_ELEVATED.load());
    EXPECT_EQ(rec("timeout.limit"), "20\n30\n");
}

TEST_F(PrivilegedRunner, FailureTextsOfTheNoninteractiveRunner) {
    auto failed = run_elevated_noninteractive("echo nope >&2; exit 4\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "noninteractive sudo failed (status=exit status: 4): nope\n");

    // The script's shell kills itself, and the runner must report a signal, not an exit code such
    // as 137.
    auto killed = run_elevated_noninteractive("kill -KILL $$\n");
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), "noninteractive sudo failed (status=signal: 9 (SIGKILL)): ");

    touch("short-limit", "0.3");
    const auto start = std::chrono::steady_clock::now();
    auto late = run_elevated_noninteractive("sleep 10\n");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "noninteractive sudo failed (status=exit status: 124): ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PrivilegedRunner, MissingProgramIsASpawnFailure) {
    fs::remove(bin_ / "pkexec");
    fs::remove(bin_ / "sudo");
    // The old PATH is dropped here because a real pkexec or sudo could be found further along it.
    setenv("PATH", bin_.c_str(), 1);
    auto r = run_elevated("exit 0\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pkexec: spawn privileged command: No such file or directory");
    auto n = run_elevated_noninteractive("exit 0\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "spawn privileged command: No such file or directory");
    EXPECT_FALSE(command_succeeded("tesmora-no-such-program", {"x"}));
}

TEST_F(PrivilegedRunner, LargeScriptArrivesWhole) {
    touch("keep-stdin");
    // At 300 KiB the script exceeds the 64 KiB a Linux pipe holds by default, so it cannot be
    // handed over in one go before the child reads. The second run overwrites the saved input, so
    // the last check sees sudo's copy.
    const std::string script = big_script(300 * 1024, "echo done\n");
    EXPECT_TRUE(run_elevated(script).ok());
    EXPECT_EQ(rec("stdin"), script);
    EXPECT_TRUE(run_elevated_noninteractive(script).ok());
    EXPECT_EQ(rec("stdin"), script);
}

TEST_F(PrivilegedRunner, ChildThatSucceedsWithoutReadingGivesTheWriteError) {
    write_exec(bin_ / "pkexec", "#!/bin/bash\nexit 0\n");
    write_exec(bin_ / "sudo", "#!/bin/bash\nexit 0\n");
    // The script must be larger than the pipe. A short one would fit in the buffer and its write
    // could succeed with nobody reading it. As the child exits 0, the write error is what the
    // runner reports.
    const std::string script = big_script(256 * 1024, "exit 0\n");
    auto r = run_elevated(script);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pkexec: write privileged script: Broken pipe");
    auto n = run_elevated_noninteractive(script);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "write privileged script: Broken pipe");
}

TEST_F(PrivilegedRunner, DismissedPromptReportsTheChildsFailure) {
    touch("dismiss");
    // This write breaks too, but the child exits 126, and its own failure text takes precedence
    // over the broken pipe.
    auto r = run_elevated(big_script(256 * 1024, "exit 0\n"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "privilege operation failed: Request dismissed\n");
}

TEST_F(PrivilegedRunner, InteractiveRunsTakeTurns) {
    // Each script holds a directory while it runs; an overlap fails one.
    const std::string script = "mkdir " + (dir_ / "busy").string() + " || exit 7\nsleep 0.4\nrmdir " +
                               (dir_ / "busy").string() + "\n";
    Result<bool> a = Result<bool>::fail("not run"), b = Result<bool>::fail("not run");
    // mkdir fails if the directory already exists, so overlapping runs would make one script exit
    // 7. The sleep of 0.4 seconds keeps the first run busy while the second thread starts.
    std::thread ta([&] { a = run_elevated(script); });
    std::thread tb([&] { b = run_elevated(script); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(b.ok()) << b.error();
}

TEST_F(PrivilegedRunner, SoftWorkIsRefusedAtOnceEvenWhileThePromptIsOpen) {
    // The lock is held until the test ends, so a soft run that waited for it before being refused
    // would hang the join below. The run needs its own thread, since this one already owns the
    // mutex.
    std::lock_guard<std::mutex> prompt_open(PKEXEC_LOCK);
    Result<bool> r = Result<bool>::fail("not run");
    std::thread soft([&] {
        SoftElevationScope scope;
        r = run_elevated("exit 0\n");
    });
    soft.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "soft recovery cannot use interactive elevation");
    EXPECT_FALSE(fs::exists(dir_ / "pkexec.argv"));
}

TEST_F(PrivilegedRunner, SoftWorkOnOneThreadLeavesOthersInteractive) {
    std::mutex m;
    std::condition_variable cv;
    bool soft_entered = false, done = false;
    // The scope is entered before soft_entered is set, so the main thread goes on only once soft
    // mode is active. Waiting on cv gives up the mutex, which lets the main thread see the flag.
    std::thread soft([&] {
        SoftElevationScope scope;
        std::unique_lock<std::mutex> lk(m);
        soft_entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return soft_entered; });
    }
    // The shared flag is up, yet this thread still gets the interactive run and the limit of 20:
    // the choice follows the calling thread, not the flag.
    EXPECT_TRUE(SOFT_ELEVATED.load());
    EXPECT_TRUE(run_elevated("exit 0\n").ok());
    EXPECT_TRUE(run_elevated_noninteractive("exit 0\n").ok());
    EXPECT_EQ(rec("timeout.limit"), "20\n");
    {
        std::lock_guard<std::mutex> lk(m);
        done = true;
    }
    cv.notify_all();
    soft.join();
    EXPECT_FALSE(SOFT_ELEVATED.load());
}

TEST_F(PrivilegedRunner, BackgroundProcessOfTheScriptDoesNotHoldTheRun) {
    const fs::path pid_file = dir_ / "bg.pid";
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the script's output pipes. A runner that waited for end of
    // file on them would take 30 seconds, so the run must end with the shell itself.
    auto r = run_elevated("sleep 30 &\necho $! >" + pid_file.string() + "\necho finished\n");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_LT(took, std::chrono::seconds(5));
    const int pid = std::atoi(rec("bg.pid").c_str());
    // An unreadable number gives 0, and kill with 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
}

TEST_F(PrivilegedRunner, ChildrenStartWithDefaultSignalsAndOnlyTheirOwnPipes) {
    // sed prints the last eight hex digits of the blocked and ignored masks, then ls lists the
    // open descriptors. Both kinds of signal setting survive exec, so what the child shows is what
    // it was started with.
    const std::string probe = "sed -n 's/^\\(Sig\\(Ign\\|Blk\\)\\):.*\\(........\\)$/\\1 \\3/p' /proc/self/status\n"
                              "exec ls /proc/self/fd\n";
    auto baseline = command_with_script({"bash", {"-s"}}, probe);
    ASSERT_TRUE(baseline.ok()) << baseline.error();

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {}, old_hup {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGHUP, &ignore, &old_hup);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // A run in progress on another thread must not lend its pipes.
    std::thread other([] { run_elevated_noninteractive("sleep 0.5\n"); });
    // The pause lets the other run start while its half second sleep is still going, so its pipes
    // are open when the probe is spawned.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto r = command_with_script({"bash", {"-s"}}, probe);
    other.join();
    // Mask and handlers go back before the next ASSERT, which would leave the test early and keep
    // them changed for later tests.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);

    ASSERT_TRUE(r.ok()) << r.error();
    // The classic signals 1-31 (the low word; glibc keeps its two internal
    // signals to itself): nothing ignored, nothing blocked.
    unsigned long blocked = 1, ignored = 1;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "SigBlk %lx\nSigIgn %lx", &blocked, &ignored), 2) << r->out;
    // Signal n is bit n-1, so 0x7fffffff covers signals 1 to 31.
    EXPECT_EQ(blocked & 0x7fffffffUL, 0UL);
    EXPECT_EQ(ignored & 0x7fffffffUL, 0UL);
    // The listing must match the one taken before the other run began; an inherited pipe would
    // show up as an extra descriptor.
    EXPECT_EQ(r->out, baseline->out);
}

TEST_F(PrivilegedRunner, CommandSucceededOnlyForExitZero) {
    EXPECT_TRUE(command_succeeded("true", {"x"}));
    EXPECT_FALSE(command_succeeded("false", {"x"}));
    // read meets end of input at once and leaves x empty, so the test succeeds.
    EXPECT_TRUE(command_succeeded("bash", {"-c", "read -r x; [[ -z $x ]]"}));  // input is empty
}
