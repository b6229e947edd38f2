// release-tool: builds, lists and unpacks the launcher's update packages (".zelt").

#include "tools/release-tool/Command.hpp"

#include <cstring>
#include <iostream>

namespace {

const char* const kPublishDetails =
    "Writes into OUT_DIR:\n"
    "  http/      the tree every download host serves (files named by their SHA-1, and beside\n"
    "             each file of 1 MiB or more its chunk map, SHA1.map)\n"
    "  version/   the version server's directory: files.cfg, launcher_info.cfg, and\n"
    "             delete_config.txt / Launcher.exe / release.sig when asked for\n"
    "  packages/  the .zelt packages made by --package\n"
    "  history/   a copy of each published manifest, for prune\n"
    "Options:\n"
    "  --host HOST[:PORT]   a download host of the updater group; repeat for more (the launcher\n"
    "                       tries them in this order and moves on when one fails). Without a\n"
    "                       port, 80.  --host cdn1.example.net\n"
    "  --package SUBDIR     ship every file below GAME_DIR/SUBDIR as one package named after\n"
    "                       SUBDIR with \"/\" made \"_\", unpacked by the launcher into the save\n"
    "                       directory.   --package data/maps makes data_maps.zelt\n"
    "  --updater NAME       the updater program, a file of GAME_DIR (default\n"
    "                       updater/Updater.exe).   --updater updater/Updater.exe\n"
    "  --gameclient PATH    a file of GAME_DIR, handed to the updater as its one argument.\n"
    "                       --gameclient bin/game\n"
    "  --save-dir DIR       where the group's files live on the player's machine, relative to\n"
    "                       the launcher's directory (default: that directory). --save-dir game\n"
    "  --launcher FILE      publish the file FILE as a new launcher (the players' launchers replace\n"
    "                       themselves with it).   --launcher build/bin/Verudizi.exe\n"
    "  --delete PATH[=STAMP]  order the launchers to delete PATH (relative to their directory):\n"
    "                       without a stamp at every run that fetches a new order list, with a\n"
    "                       stamp YYYYMMDD_HHMMSS once per stamp. --delete old/maps=20261212_120000\n"
    "                       PATH must stay inside the launcher's directory; a STAMP must name a\n"
    "                       real date and time. Each PATH, host and package only once.\n"
    "  --sign KEYFILE       sign the release with a private key from release-tool keygen; the\n"
    "                       version server then also serves release.sig. Repeat with a second\n"
    "                       key while launchers move from one key to the next.\n"
    "  --sequence N         the release's number; launchers refuse a lower one than they took\n"
    "                       (default: the time of publishing, in seconds since 1970).\n"
    "  --next-key PUBFILE   announce the key later releases are signed by (release-key.pub of\n"
    "                       the new key): launchers that take this release move to it.\n"
    "  --sign-without-downloads\n"
    "                       sign without the SHA-256 of each download, in the form signed\n"
    "                       launchers of 1.1 read: for the one release that brings them a\n"
    "                       launcher (--launcher) that checks downloads by SHA-256.\n"
    "  --keep-deletes       (the default) keep the deletion orders of the release already in\n"
    "                       OUT_DIR; a --delete of the same PATH replaces its order.\n"
    "  --drop-deletes       publish only the --delete orders given here.\n"
    "  --dry-run            print what would be published and write nothing.\n"
    "Each publish is recorded in OUT_DIR/history for prune.\n"
    "Bad options or a build that lacks a named file are refused with exit code 2 before anything\n"
    "is written.\n"
    "Example:\n"
    "  release-tool publish ./game-build ./release --host 127.0.0.1:8080 --package data\n";

const Command kCommands[] = {
    {"pack", "OUT.zelt DIR", "pack every file below DIR, named by its path relative to DIR", nullptr,
     RunPack},
    {"list", "PKG.zelt", "list the entries of a package (size and name) and check it is complete", nullptr,
     RunList},
    {"unpack", "PKG.zelt DIR", "write the entries of a package below DIR, as the launcher does", nullptr,
     RunUnpack},
    {"publish", "GAME_DIR OUT_DIR --host HOST[:PORT] [OPTIONS]",
     "make a release of GAME_DIR: manifest, packages, download tree, version server directory",
     kPublishDetails, RunPublish},
    {"prune", "RELEASE [--keep N] [--dry-run]",
     "remove from RELEASE/http/files every file that neither the current release nor the N newest\n"
     "      published ones (default 2) name, with its chunk map; prints each file it frees",
     "Never removes a file the current manifest (RELEASE/version/launcher_info.cfg) names. Keep\n"
     "enough releases for the players still updating from an older one.\n"
     "Example:\n"
     "  release-tool prune ./release --keep 3\n",
     RunPrune},
    {"keygen", "DIR", "make a release signing key pair: DIR/release-key (private) and DIR/release-key.pub",
     nullptr, RunKeygen},
};

void PrintHelp(std::ostream& out)
{
    out << "Usage: release-tool COMMAND ARGUMENTS...\n"
           "Publishes releases for the launcher and builds and inspects its update packages "
           "(.zelt).\n\nCommands:\n";
    for (const Command& command : kCommands) {
        out << "  " << command.name << " " << command.arguments << "\n      " << command.summary << "\n";
        if (command.details != nullptr) {
            out << command.details;
        }
    }
    out << "\nNames are stored in GBK; a file whose name GBK cannot hold is refused.\n"
           "Exit status: 0 on success, 1 on a failure while working (a file that cannot be read or\n"
           "written), 2 on wrong usage or input that is refused before anything is written.\n";
}

} // namespace

void ReportError(const std::string& message)
{
    std::cerr << "release-tool: " << message << std::endl;
}

namespace {

void PrintUsage(std::ostream& out, const Command& command)
{
    out << "Usage: release-tool " << command.name << " " << command.arguments << "\n    " << command.summary
        << "\n";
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
