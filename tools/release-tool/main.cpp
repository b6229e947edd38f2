// release-tool: builds, lists and unpacks the launcher's update packages (".zelt").

#include "tools/release-tool/Command.hpp"

#include "support/Process.hpp"

#include <cstring>
#include <iostream>

namespace {

// Printed as it stands after publish's summary, both in the full help and in publish --help. It is
// plain text, so it has to be changed by hand whenever publish's options, defaults or output tree
// change.
const char* const kPublishDetails =
    "Writes into OUT_DIR:\n"
    "  http/      the tree every download host serves (files named by their SHA-1, and beside\n"
    "             each file of 1 MiB or more its chunk map, SHA1.map)\n"
    "  releases/  every release's version files, whole and never changed afterwards, under its\n"
    "             number (releases/000012/: files.cfg, launcher_info.cfg, and delete_config.txt /\n"
    "             Launcher.exe / release.sig when it has them), and what it is\n"
    "             (releases/000012.release: its channel and signed sequence)\n"
    "  channels/  each channel's current release (and, for a closed channel, its key's SHA-256)\n"
    "  version/   live's current release, as version-server --root serves it\n"
    "  packages/  the .zelt packages made by --package\n"
    "Every publish is a new release with the next number, also when nothing changed.\n"
    "Options:\n"
    "  --host HOST[:PORT]   a download host of the updater group; repeat for more (the launcher\n"
    "                       tries them in this order and moves on when one fails). Without a\n"
    "                       port, 80.  --host cdn1.example.net\n"
    "  --channel NAME       the channel the release is for (default live): 1 to 32 of a-z, 0-9,\n"
    "                       \"-\" and \"_\". Launchers set to it take it from version-server\n"
    "                       --release-dir; the others never see it.   --channel beta\n"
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
    "                       Later releases of the channel carry it on, so that a player who moves\n"
    "                       to the channel gets it.\n"
    "  --drop-launcher      publish without the launcher of the channel's current release.\n"
    "  --delete PATH[=STAMP]  order the launchers to delete PATH (relative to their directory):\n"
    "                       without a stamp at every run that fetches a new order list, with a\n"
    "                       stamp YYYYMMDD_HHMMSS once per stamp. --delete old/maps=20261212_120000\n"
    "                       PATH must stay inside the launcher's directory; a STAMP must name a\n"
    "                       real date and time. Each PATH, host and package only once.\n"
    "  --sign KEYFILE       sign the release with a private key from release-tool keygen; the\n"
    "                       version server then also serves release.sig. Repeat with a second\n"
    "                       key while launchers move from one key to the next.\n"
    "  --sequence N         the release's number; launchers refuse a lower one than they took\n"
    "                       (default: the time of publishing, in seconds since 1970). Never\n"
    "                       lower than the channel's current release's.\n"
    "  --next-key PUBFILE   announce the key later releases are signed by (release-key.pub of\n"
    "                       the new key): launchers that take this release move to it.\n"
    "  --sign-without-downloads\n"
    "                       sign without the SHA-256 of each download, in the form signed\n"
    "                       launchers of 1.1 read: for the one release that brings them a\n"
    "                       launcher (--launcher) that checks downloads by SHA-256.\n"
    "  --keep-deletes       (the default) keep the deletion orders of the channel's current\n"
    "                       release; a --delete of the same PATH replaces its order.\n"
    "  --drop-deletes       publish only the --delete orders given here.\n"
    "  --dry-run            print what would be published and write nothing.\n"
    "Bad options or a build that lacks a named file are refused with exit code 2 before anything\n"
    "is written.\n"
    "Example:\n"
    "  release-tool publish ./game-build ./release --host 127.0.0.1:8080 --package data\n"
    "  release-tool publish ./game-build ./release --host 127.0.0.1:8080 --channel beta\n";

// Each entry holds, in order: the name matched against the first argument, the arguments and
// summary shown in help, the details printed after them (nullptr for none), and the function that
// gets the remaining arguments and returns the exit status. The help lists commands in this order.
// Names must stay distinct, because main runs the first match while ReportUsage prints every
// match.
const Command kCommands[] = {
    {"pack", "OUT.zelt DIR", "pack every file below DIR, named by its path relative to DIR", nullptr,
     RunPack},
    {"list", "PKG.zelt", "list the entries of a package (size and name) and check it is complete", nullptr,
     RunList},
    {"unpack", "PKG.zelt DIR", "write the entries of a package below DIR, as the launcher does", nullptr,
     RunUnpack},
    {"publish", "GAME_DIR OUT_DIR --host HOST[:PORT] [OPTIONS]",
     "make a release of GAME_DIR for a channel: manifest, packages, download tree, its version files",
     kPublishDetails, RunPublish},
    {"prune", "RELEASE [--keep N] [--dry-run]",
     "remove from RELEASE/http/files every file that neither the current release of a channel nor\n"
     "      the N newest releases (default 2) name, with its chunk map, and the version files of\n"
     "      the releases no longer kept; prints each file and release it frees",
     "Never removes a file or the version files of a channel's current release, nor a file live's\n"
     "RELEASE/version/launcher_info.cfg names. Keep enough releases for the players still updating\n"
     "from an older one.\n"
     "Example:\n"
     "  release-tool prune ./release --keep 3\n",
     RunPrune},
    {"channel", "RELEASE key NAME | open NAME | list",
     "close a channel with a new key, open it again, or list the channels",
     "  key NAME    closes channel NAME with a new random key, or replaces its key. The key is\n"
     "              printed this once; RELEASE keeps only its SHA-256. Launchers set to the\n"
     "              channel without the key (\"channel_key KEY\" in launcher_settings.cfg) are\n"
     "              served live. The key travels and is kept in clear on the players' side: it\n"
     "              keeps casual players out of a test build, nothing more.\n"
     "  open NAME   drops the key: every launcher set to the channel is served its releases.\n"
     "  list        each channel, its current release, and whether it is open or closed.\n"
     "Example:\n"
     "  release-tool channel ./release key beta\n",
     RunChannel},
    {"keygen", "DIR", "make a release signing key pair: DIR/release-key (private) and DIR/release-key.pub",
     nullptr, RunKeygen},
};

// The full help: each command with its arguments, its summary indented by six spaces and its
// details when it has any. After the commands come the notes on name encoding and exit status,
// which hold for every command.
void PrintHelp(std::ostream& out)
{
    out << "Usage: release-tool COMMAND ARGUMENTS...\n"
           "Publishes releases for the launcher and builds and inspects its update packages "
           "(.zelt).\n\nCommands:\n";
    for (const Command& command : kCommands) {
        // Six spaces match the indent that prune's summary uses on its own continuation lines, so
        // its extra lines line up with the first.
        out << "  " << command.name << " " << command.arguments << "\n      " << command.summary << "\n";
        if (command.details != nullptr) {
            // Details carry their own line breaks and trailing newline, so they are written as
            // they are, with nothing added.
            out << command.details;
        }
    }
    // The exit statuses described here are the ones main and the commands return through kExitOk
    // and kExitUsage. The text must follow those if they change.
    out << "\nNames are stored in GBK; a file whose name GBK cannot hold is refused.\n"
           "Exit status: 0 on success, 1 on a failure while working (a file that cannot be read or\n"
           "written), 2 on wrong usage or input that is refused before anything is written.\n";
}

} // namespace

// Writes one line to standard error with the program name in front, such as "release-tool: unknown
// command "foo" (see release-tool --help)".
void ReportError(const std::string& message)
{
    std::cerr << "release-tool: " << message << std::endl;
}

namespace {

// The usage of a single command, built from the same fields PrintHelp shows, with the summary
// indented by four spaces.
void PrintUsage(std::ostream& out, const Command& command)
{
    out << "Usage: release-tool " << command.name << " " << command.arguments << "\n    " << command.summary
        << "\n";
    if (command.details != nullptr) {
        out << command.details;
    }
    // Flushed so the text is out before main returns the command's exit status.
    out << std::flush;
}

} // namespace

// Shows the usage of the command called name on standard error and returns the usage status, so a
// command can write return ReportUsage(name) for bad arguments. A name that matches no command
// prints nothing but still returns that status.
int ReportUsage(const char* name)
{
    for (const Command& command : kCommands) {
        // Every matching entry is printed. Since the names in kCommands are distinct, at most one
        // is.
        if (std::strcmp(command.name, name) == 0) {
            PrintUsage(std::cerr, command);
        }
    }
    return kExitUsage;
}

int main(int argc, char** argv)
{
    // Names of any language in the arguments, whatever the system's code page.
    const std::vector<std::string> all = ProgramArguments(argc, argv);
    // With only the program name, no command was given: the full help goes to standard error and
    // the run counts as wrong usage.
    if (all.size() < 2) {
        PrintHelp(std::cerr);
        return kExitUsage;
    }
    const std::string name = all[1];
    // Help that is asked for goes to standard output and counts as success, unlike the help shown
    // for a missing command.
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(std::cout);
        return kExitOk;
    }
    // The match is exact and case-sensitive. An unknown name falls through to the error below.
    for (const Command& command : kCommands) {
        if (name == command.name) {
            // The command sees only what follows its name. For example, release-tool prune
            // ./release --keep 3 hands prune {"./release", "--keep", "3"}.
            const std::vector<std::string> arguments(all.begin() + 2, all.end());
            // A --help or -h anywhere among them comes before running the command, even where it
            // would be an option's value. So pack out.zelt -h prints pack's usage rather than
            // packing a directory named -h.
            for (const std::string& argument : arguments) {
                if (argument == "--help" || argument == "-h") {
                    PrintUsage(std::cout, command);
                    return kExitOk;
                }
            }
            // Whatever the command returns becomes the process's exit status.
            return command.run(arguments);
        }
    }
    // No command matched. The error names the unknown word and points to the full help.
    ReportError("unknown command \"" + name + "\" (see release-tool --help)");
    return kExitUsage;
}
