// release-tool: builds, lists and unpacks the launcher's update packages (".zelt").

#include "tools/release-tool/Command.hpp"

#include <cstring>
#include <iostream>

namespace {

const Command kCommands[] = {
    {"pack", "OUT.zelt DIR", "pack every file below DIR, named by its path relative to DIR", RunPack},
    {"list", "PKG.zelt", "list the entries of a package (size and name) and check it is complete", RunList},
    {"unpack", "PKG.zelt DIR", "write the entries of a package below DIR, as the launcher does", RunUnpack},
};

void PrintHelp(std::ostream& out)
{
    out << "Usage: release-tool COMMAND ARGUMENTS...\n"
           "Builds and inspects the launcher's update packages (.zelt).\n\nCommands:\n";
    for (const Command& command : kCommands) {
        out << "  " << command.name << " " << command.arguments << "\n      " << command.summary << "\n";
    }
    out << "\nNames are stored in GBK; a file whose name GBK cannot hold is refused.\n"
           "Exit status: 0 on success, 1 on failure, 2 on wrong usage.\n";
}

} // namespace

void ReportError(const std::string& message)
{
    std::cerr << "release-tool: " << message << std::endl;
}

namespace {

void PrintUsage(std::ostream& out, const Command& command)
{
    out << "Usage: release-tool " << command.name << " " << command.arguments << "\n    "
        << command.summary << std::endl;
}

} // namespace

int ReportUsage(const char* name)
{
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, name) == 0) {
            PrintUsage(std::cerr, command);
        }
    }
    return kExitUsage;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintHelp(std::cerr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(std::cout);
        return kExitOk;
    }
    for (const Command& command : kCommands) {
        if (name == command.name) {
            const std::vector<std::string> arguments(argv + 2, argv + argc);
            for (const std::string& argument : arguments) {
                if (argument == "--help" || argument == "-h") {
                    PrintUsage(std::cout, command);
                    return kExitOk;
                }
            }
            return command.run(arguments);
        }
    }
    ReportError("unknown command \"" + name + "\" (see release-tool --help)");
    return kExitUsage;
}
