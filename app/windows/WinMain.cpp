// The entry point of the Windows program, a GUI program (no console of its own) entered with
// the wide command line. The options are turned into the narrow arguments the program reads
// (UTF-8; the options themselves are ASCII) and the process ends through EndProcess, never by
// returning from here: the worker thread may still run.

#include "app/CommandLine.hpp"
#include "app/EndProcess.hpp"
#include "app/Program.hpp"
#include "app/windows/ConsoleStreams.hpp"
#include "app/windows/WideText.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> NarrowArguments()
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(Utf8FromWide(wide[i]));
        }
        (void)LocalFree(wide);
    }
    if (arguments.empty()) {
        arguments.emplace_back("Verudizi.exe");
    }
    return arguments;
}

} // namespace

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/, int /*show*/)
{
    // Kept for the life of the process, as RunLauncher expects of argv.
    static std::vector<std::string>* const arguments = new std::vector<std::string>(NarrowArguments());
    static std::vector<char*>* const argv = new std::vector<char*>();
    for (std::string& argument : *arguments) {
        argv->push_back(argument.data());
    }
    argv->push_back(nullptr);
    int argc = static_cast<int>(arguments->size());

    // A player starts the launcher without options; whoever gives some is at a command prompt and
    // reads the answer there. Only then is the prompt's console joined: a process attached to it
    // would be ended with it when that window is closed.
    const bool console = ConsoleRequested(argc, argv->data());
    static ConsoleStreams* const streams = new ConsoleStreams(console ? ConsoleStreams::Console::ParentOrNew
                                                              : argc > 1 ? ConsoleStreams::Console::Parent
                                                                         : ConsoleStreams::Console::None);

    const int code = RunLauncher(argc, argv->data());
    // --help, --version or an option error with no console to show them in.
    streams->showCaptured(code);
    EndProcess(code);
}
