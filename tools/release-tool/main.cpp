// release-tool: builds, lists and unpacks the launcher's update packages (".zelt").

#include "tools/release-tool/Command.hpp"

#include <cstring>
#include <iostream>

namespace {

const char* const kPublishDetails =
    "Writes into OUT_DIR:\n"
    "  http/      the tree every download host serves (files named by their SHA-1)\n"
    "  version/   the version server's directory: files.cfg, launcher_info.cfg, and\n"
    "             delete_config.txt / Launcher.exe when asked for\n"
    "  packages/  the .zelt packages made by --package\n"
    "Options:\n"
    "  --host HOST[:PORT]   a download host of the updater group; repeat for more (the launcher\n"
    "                       uses the first). Without a port, 80.  --host cdn1.example.net\n"
    "  --package SUBDIR     ship every file below GAME_DIR/SUBDIR as one package SUBDIR.zelt,\n"
    "                       unpacked by the launcher into the save directory. --package data/maps\n"
    "  --updater NAME       the updater program, relative to the launcher's directory\n"
    "                       (default updater/Updater.exe).   --updater updater/Updater.exe\n"
    "  --gameclient PATH    handed to the updater as its one argument. --gameclient bin/game\n"
    "  --save-dir DIR       where the group's files live on the player's machine, relative to\n"
    "                       the launcher's directory (default: that directory). --save-dir game\n"
    "  --launcher FILE      publish FILE as a new launcher (the players' launchers replace\n"
    "                       themselves with it).   --launcher build/bin/Verudizi.exe\n"
    "  --delete PATH[=STAMP]  order the launchers to delete PATH (relative to their directory):\n"
    "                       without a stamp at every run that fetches a new order list, with a\n"
    "                       stamp YYYYMMDD_HHMMSS once per stamp. --delete old/maps=20261212_120000\n"
    "                       PATH must stay inside the launcher's directory; a STAMP must name a\n"
    "                       real date and time. Each PATH, host and package only once.\n"
    "Bad options are refused with exit code 2 before anything is written.\n"
    "Example:\n"
    "  release-tool publish ./game-build ./release --host 127.0.0.1:8080 --package data\n";

const Command kCommands[] = {
    {"pack", "OUT.zelt DIR", "pack every file below DIR, named by its path relative to DIR", nullptr, RunPack},
    {"list", "PKG.zelt", "list the entries of a package (size and name) and check it is complete", nullptr,
     RunList},
    {"unpack", "PKG.zelt DIR", "write the entries of a package below DIR, as the launcher does", nullptr,
     RunUnpack},
    {"publish", "GAME_DIR OUT_DIR --host HOST[:PORT] [OPTIONS]",
     "make a release of GAME_DIR: manifest, packages, download tree, version server directory",
     kPublishDetails, RunPublish},
};

void PrintHelp(std::ostream& out)
{
    out << "Usage: release-tool COMMAND ARGUMENTS...\n"
           "Publishes releases for the launcher and builds and inspects its update packages (.zelt).\n\nCommands:\n";
    for (const Command& command : kCommands) {
        out << "  " << command.name << " " << command.arguments << "\n      " << command.summary << "\n";
        if (command.details != nullptr) {
            out << command.details;
        }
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
        << command.summary << "\n";
    if (command.details != nullptr) {
        out << command.details;
    }
    out << std::flush;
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
