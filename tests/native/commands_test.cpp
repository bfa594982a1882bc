/*
 * Exercises command dispatch: the real table's names and where each one runs, then small local
 * tables run through dispatch_with. A main-thread command replies before dispatch returns and a
 * task replies from another thread, so each test call carries a promise that records the answer
 * along with the thread that delivered it. A true result means the call was taken and will be
 * answered, even by a failure; false leaves the call unanswered for the bridge to refuse.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// Holds one answer and the id of the thread that gave it. The promise can be set only once, so a
// second reply to the same call would throw std::future_error.
struct Captured {
    std::promise<std::pair<Answer, std::thread::id>> promise;
};

Invocation call_of(std::string command, nlohmann::json args, std::shared_ptr<Captured> cap) {
    // The callback owns a share of the capture, so a reply from a task thread still finds the
    // promise alive if the test has already given up waiting.
    return Invocation{std::move(command), std::move(args), AppHandle{"/opt/app"}, [cap](Answer a) {
                          cap->promise.set_value({std::move(a), std::this_thread::get_id()});
                      }};
}

Answer echo_thread(const nlohmann::json& args, const AppHandle& app) {
    return Answer::of(nlohmann::ordered_json{{"args", args}, {"dir", app.resource_dir}});
}

TEST(Dispatch, TableHoldsTheSixteenCommandsWithWhereTheyRun) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 16u);
    std::set<std::string_view> tasks, names;
    for (const auto& c : table) {
        // Names go into a set, so the later size check fails if two of the sixteen rows share one.
        names.insert(c.name);
        if (c.runs == RunsOn::Task) tasks.insert(c.name);
    }
    EXPECT_EQ(names.size(), 16u);
    // The keyring's three and the tunnel's probe wait off the main thread: a
    // keyring that is slow to answer must not freeze the window.
    EXPECT_EQ(tasks, (std::set<std::string_view>{"connect_wireguard", "disconnect_wireguard", "recovery_open",
                                                 "recovery_close", "recover_wireguard", "clear_stale_kill_switch",
                                                 "tunnel_probe", "secure_credential_get", "secure_credential_set",
                                                 "secure_credential_delete"}));
}

TEST(Dispatch, UnknownNamesAreNotHandled) {
    const CommandSpec table[] = {{"generate_wg_keys", RunsOn::MainThread, echo_thread},
                                 {"recovery_open", RunsOn::Task, nullptr}};
    for (const char* name : {"Generate_wg_keys", "generate_wg_keys ", "generate", "", "recovery_open"}) {
        auto cap = std::make_shared<Captured>();
        auto call = call_of(name, nlohmann::json::object(), cap);
        EXPECT_FALSE(dispatch_with(table, call)) << '"' << name << '"';
        EXPECT_TRUE(call.reply) << "an unhandled call keeps its reply channel for the bridge's refusal";
    }
}

TEST(Dispatch, MainThreadCommandsAnswerBeforeReturningTasksAnswerFromTheRuntime) {
    const CommandSpec table[] = {{"sync_cmd", RunsOn::MainThread, echo_thread},
                                 {"task_cmd", RunsOn::Task, echo_thread}};
    auto sync = std::make_shared<Captured>();
    auto sync_future = sync->promise.get_future();
    auto call = call_of("sync_cmd", {{"soft", true}}, sync);
    ASSERT_TRUE(dispatch_with(table, call));
    // Waiting for zero seconds asks whether the answer is already there, which proves that the
    // reply came during dispatch and not shortly after it.
    ASSERT_EQ(sync_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto [answer, thread] = sync_future.get();
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(answer.value.dump(), R"({"args":{"soft":true},"dir":"/opt/app"})");

    auto task = std::make_shared<Captured>();
    auto task_future = task->promise.get_future();
    auto tcall = call_of("task_cmd", nlohmann::json::object(), task);
    ASSERT_TRUE(dispatch_with(table, tcall));
    ASSERT_EQ(task_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The runtime has to use some other thread; which one is left open.
    EXPECT_NE(task_future.get().second, std::this_thread::get_id());
}

Answer throws(const nlohmann::json&, const AppHandle&) { throw std::runtime_error("bad state"); }

// A throwing body, on either side, and a task that cannot start all answer
// their call with "<command> failed: ...".
TEST(Dispatch, FailuresOfTheBodyOrOfTheRuntimeAnswerTheCall) {
    const CommandSpec table[] = {{"sync_cmd", RunsOn::MainThread, throws}, {"task_cmd", RunsOn::Task, throws},
                                 {"other_task", RunsOn::Task, echo_thread}};
    struct Case {
        const char* command;
        TaskSpawner spawn;
        const char* error;
    };
    // Reports failure without ever running the function it was given, so the answer can only come
    // from dispatch itself.
    const TaskSpawner no_threads = [](std::function<void()>) { return Result<bool>::fail("cannot start a thread"); };
    const Case cases[] = {
        {"sync_cmd", spawn_task, "sync_cmd failed: bad state"},
        {"task_cmd", spawn_task, "task_cmd failed: bad state"},
        {"other_task", no_threads, "other_task failed: cannot start a thread"},
    };
    for (const auto& c : cases) {
        auto cap = std::make_shared<Captured>();
        auto future = cap->promise.get_future();
        auto call = call_of(c.command, nlohmann::json::object(), cap);
        // Dispatch still returns true when the body throws or the task can't start. If it returned
        // false, the bridge would add its own refusal to a call that was already answered.
        ASSERT_TRUE(dispatch_with(table, call, c.spawn));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.command;
        const Answer a = future.get().first;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
    }
}

// Records are answered with their keys in field order, not sorted.
TEST(Dispatch, RecordKeysKeepFieldOrder) {
    // The plain nlohmann::json type sorts its keys and would put detail first; ordered_json keeps
    // them as inserted.
    nlohmann::ordered_json record;
    record["success"] = true;
    record["message"] = "WireGuard connected";
    record["detail"] = nullptr;
    EXPECT_EQ(Answer::of(record).value.dump(), R"({"success":true,"message":"WireGuard connected","detail":null})");
}

TEST(Dispatch, SetupHookAnswersSuccess) { EXPECT_TRUE(setup_hook(AppHandle{})); }

}  // namespace
