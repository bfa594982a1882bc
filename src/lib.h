// Process entry and the command dispatcher: the only door between the
// interface and the native core.
#pragma once

#include "shell/framework.h"
#include "shell/runtime.h"

#include <span>
#include <string_view>

enum class RunsOn { Task, MainThread };

// A command body: takes its arguments from the call's JSON object and
// answers its value, or the error text that rejects the call.
using CommandBody = Answer (*)(const nlohmann::json& args, const AppHandle& app);

struct CommandSpec {
    std::string_view name;
    RunsOn runs;
    CommandBody body;  // null until the command is built: then unknown
};

std::span<const CommandSpec> command_table();

// The bridge's command handler: false for a name not in the table (exact,
// case-sensitive). Task commands answer later, from the task runtime.
// A body that throws answers "<command> failed: <what>"; a task that cannot
// be started answers the same way.
using TaskSpawner = Result<bool> (*)(std::function<void()> job);
bool dispatch(Invocation& call);
bool dispatch_with(std::span<const CommandSpec> table, Invocation& call, TaskSpawner spawn = spawn_task);

// Called once after the window exists.
Result<bool> setup_hook(const AppHandle& app);

// Builds and runs the application; returns only with the exit status.
int run(int argc, char** argv);
