#pragma once
// The subcommands of release-tool. Each lives in its own source file and is listed once in the
// table of main.cpp; a new subcommand is a new file plus one row there.

#include <string>
#include <vector>

struct Command {
    const char* name;
    const char* arguments; // for the usage line, e.g. "OUT.zelt DIR"
    const char* summary;   // one line for --help
    const char* details;   // options with examples for "COMMAND --help", or nullptr
    // Runs with the arguments after the subcommand's name; returns the exit code. Errors are
    // written to standard error as "release-tool: ...".
    int (*run)(const std::vector<std::string>& arguments);
};

int RunPack(const std::vector<std::string>& arguments);
int RunList(const std::vector<std::string>& arguments);
int RunUnpack(const std::vector<std::string>& arguments);
int RunPublish(const std::vector<std::string>& arguments);
int RunPrune(const std::vector<std::string>& arguments);
int RunKeygen(const std::vector<std::string>& arguments);
int RunChannel(const std::vector<std::string>& arguments);

// Exit codes shared by the subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Writes "release-tool: message" to standard error.
void ReportError(const std::string& message);
// Writes the usage line of one subcommand to standard error and returns kExitUsage.
int ReportUsage(const char* name);
