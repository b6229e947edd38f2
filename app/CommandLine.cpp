/*
 * Reads the launcher's options from argv and prints its help and version texts. Each function
 * makes its own pass from argv[1] to the end, so the calls can come in any order and an option
 * counts wherever it stands. Arguments a function does not look for are passed over, not refused.
 * PrintInformationRequested stops at the first help or version word and prints through the two
 * text builders. ReadRateLimit hands every --limit-rate value to ParseRate, writing into the
 * caller's variable.
 */
#include "app/CommandLine.hpp"

#include "support/Defaults.hpp"
#include "update/ChannelSettings.hpp"
#include "update/TransferOptions.hpp"

#include <string>

namespace {

// The release key line shows the built-in key, or, when none is built in, names the key file that
// is looked for beside the program.
void PrintVersion(std::ostream& out)
{
    out << kLauncherInstalledName << " " << kLauncherVersion << "\n"
        << "version servers: " << kVersionServerHost1 << ", " << kVersionServerHost2 << " (port "
        << kVersionServerPort << ")\n"
        << "default updater: " << kDefaultUpdaterProgram << "\n"
        << "release key: "
        << (kBuiltInReleaseKey.empty()
                ? "none built in (" + kReleaseKeyFileName.string() + " beside the program, if there)"
                : kBuiltInReleaseKey)
        << "\n";
}

// Builds the text from the same constants the program uses (port, directory and file names,
// setting keys, default channel), so the help follows them. The Windows build adds --console to
// the usage line and the option list, and words the front-end paragraph for its window.
void PrintHelp(std::ostream& out)
{
#ifdef _WIN32
    // Carries its own trailing space, so the usage line has no double space where the option is
    // absent.
    const char* const consoleOption = "[--console] ";
#else
    const char* const consoleOption = "";
#endif
    out << "Usage: " << kLauncherInstalledName << " " << consoleOption
        << "[--verify] [--limit-rate RATE] | --help | --version\n"
        << "\n"
        << "The game launcher. Started in the game directory, it brings the game up to date and\n"
        << "then starts the updater program:\n"
        << "  1. syncs its own files with the version server (TCP port " << kVersionServerPort << "; "
        << kTestConfigFileName << " may name another host)\n"
        << "     and carries out the server's deletion orders; with a release key (built in, or\n"
        << "     " << kReleaseKeyFileName.string() << " beside the program) only a release signed by it;\n"
        << "  2. reads " << kUpdaterDir.string() << "/" << kLauncherInfoFileName
        << ", hashes every file it lists (SHA-1), downloads what is missing\n"
        << "     or changed over HTTP, verifies it and unpacks " << kPackageExtension << " packages;\n"
        << "  3. starts the updater with the game client path, or replaces itself with a new\n"
        << "     launcher and starts again.\n"
#ifdef _WIN32
        << "It shows a window, or runs in the console with --console. Each run writes a log in Log/\n"
        << "(GBK text); the ten newest are kept.\n"
#else
        << "It shows a window when a display is there, and runs on the terminal otherwise. Each run\n"
        << "writes a log in Log/ (GBK text); the ten newest are kept.\n"
#endif
        << "\n"
        << "Options:\n"
#ifdef _WIN32
        << "  --console    run in the console it was started from (a new one when there is none)\n"
        << "               instead of the window\n"
#endif
        << "  --verify     check the whole game and repair it: hash every file again (ignoring the\n"
        << "               digests kept in " << kUpdaterDir.string()
        << "/), compare every file unpacked from a package with its\n"
        << "               entry and unpack the package again where one is missing or differs;\n"
        << "               ends with a summary of what was found and repaired, without starting\n"
        << "               the updater (exit code 0 when all is right now)\n"
        << "  --limit-rate RATE\n"
        << "               download at most RATE bytes per second over all transfers together, for\n"
        << "               example 500K or 2M (K = 1024, M = 1048576); the same as \"" << kLimitRateKey
        << " RATE\"\n"
        << "               in " << kSettingsFileName
        << " in the game directory, which this option overrides\n"
        << "  -h, --help   print this text and exit\n"
        << "  --version    print the version, the built-in version servers, the default updater and\n"
        << "               the release key\n"
        << "\n"
        << "Settings in " << kSettingsFileName << " (game directory), besides " << kLimitRateKey << ":\n"
        << "  " << kChannelSetting << " NAME\n"
        << "               follow the releases of channel NAME (a-z, 0-9, - and _; default " << kLiveChannel
        << ")\n"
        << "  " << kChannelKeySetting << " KEY\n"
        << "               the key of a closed channel, as the studio gave it (sent in clear: it\n"
        << "               keeps a test build from casual players, nothing more)\n"
        << "\n"
        << "Exit codes:\n"
        << "  0  updated, and the updater (or the new launcher) was started\n"
        << "  1  the update failed (or --limit-rate was given no rate)\n"
        << "  2  the update failed: no server could be reached\n"
        << "  3  refused at start: another launcher runs, or the directory is not writable\n"
        << "  4  updated, but the updater (or the new launcher) could not be started (terminal only)\n";
}

} // namespace

// Only the exact word counts: "--console=1" or "-console" are not taken.
bool ConsoleRequested(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--console") {
            return true;
        }
    }
    return false;
}

bool VerifyRequested(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--verify") {
            return true;
        }
    }
    return false;
}

// The first of the three words in argv decides. With "--version --help" only the version is
// printed, and nothing after it is looked at.
bool PrintInformationRequested(int argc, char** argv, std::ostream& out)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            PrintHelp(out);
            return true;
        }
        if (argument == "--version") {
            PrintVersion(out);
            return true;
        }
    }
    return false;
}

// Example: "--limit-rate=2M" matches the 13-character prefix "--limit-rate=" and gives the value
// "2M". "--limit-rate 500K" takes the next argument as the value, whatever it looks like.
bool ReadRateLimit(int argc, char** argv, std::uint64_t& bytesPerSecond, std::string& error)
{
    const std::string option = "--limit-rate";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        if (argument == option) {
            // The option as the last argument has no value to take, so the run is refused rather
            // than left unlimited.
            if (i + 1 >= argc) {
                error = option + " needs a rate, for example 500K or 2M";
                return false;
            }
            // Advancing i here keeps the value from being read again as an option in the next
            // round.
            value = argv[++i];
        } else if (argument.compare(0, option.size() + 1, option + "=") == 0) {
            value = argument.substr(option.size() + 1);
        } else {
            continue;
        }
        // Each occurrence is parsed and stored in turn, so with several the last valid one wins.
        // When a later one fails, an earlier one's value may already be in bytesPerSecond.
        if (!ParseRate(value, bytesPerSecond)) {
            error = option + ": not a rate: \"" + value + "\" (bytes per second, for example 500K or 2M)";
            return false;
        }
    }
    // Without the option, bytesPerSecond is never touched and keeps the settings-file value.
    return true;
}
