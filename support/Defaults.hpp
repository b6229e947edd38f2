#pragma once
// The launcher's fixed names, keys, default servers and protocol tokens. Every other file takes
// these by name instead of writing the literal again.

#include <boost/filesystem/path.hpp>

#include <string>

// Deployment values, set when the launcher is built (CMake cache options of the same names): the
// two version servers tried when "test.cfg" names none, and the updater program started when the
// manifest names none.
#ifndef LAUNCHER_VERSION_SERVER_HOST1
#define LAUNCHER_VERSION_SERVER_HOST1 "version1.example.net"
#endif
#ifndef LAUNCHER_VERSION_SERVER_HOST2
#define LAUNCHER_VERSION_SERVER_HOST2 "version2.example.net"
#endif
#ifndef LAUNCHER_DEFAULT_UPDATER
#define LAUNCHER_DEFAULT_UPDATER "updater/Updater.exe"
#endif
// The publisher's release key ("ed25519:..." as release-tool keygen writes it); empty: the key
// is read from release-key.pub beside the program, and without that file releases are unsigned.
#ifndef LAUNCHER_RELEASE_KEY
#define LAUNCHER_RELEASE_KEY ""
#endif
#ifndef LAUNCHER_VERSION
#define LAUNCHER_VERSION "unknown"
#endif
inline const std::string kVersionServerHost1 = LAUNCHER_VERSION_SERVER_HOST1;
inline const std::string kVersionServerHost2 = LAUNCHER_VERSION_SERVER_HOST2;
inline const std::string kDefaultUpdaterProgram = LAUNCHER_DEFAULT_UPDATER;
inline const std::string kBuiltInReleaseKey = LAUNCHER_RELEASE_KEY;
// The build's version, as the project declares it.
inline const std::string kLauncherVersion = LAUNCHER_VERSION;

// Passed to name resolution as text; never parsed into a number.
inline const std::string kVersionServerPort = "7455";
inline const std::string kServiceToken = "zelt";
inline const std::string kServiceFieldSeparator = ":";

inline const std::string kUpdaterFileList = "files.cfg";
inline const std::string kUnavailableDigest = "unavailable";
inline const std::string kLauncherInfoFileName = "launcher_info.cfg";
inline const std::string kTestConfigFileName = "test.cfg";
inline const std::string kLauncherExeName = "Launcher.exe";
inline const std::string kLauncherInstalledName = "Verudizi.exe";
inline const std::string kDeleteConfigFileName = "delete_config.txt";
inline const std::string kDeleteRecordFileName = "file_delete_record.txt";
inline const std::string kPackageExtension = ".zelt";
inline const std::string kPackageMagic = "abc_gybyyhuyu"; // 13 bytes, no terminator in a package
inline const std::string kLogSeparator = " ";
inline const std::string kEmptyString;
inline const boost::filesystem::path kUpdaterDir{"updater"};
// Signed releases: the document the version server serves beside files.cfg, the publisher's
// public key an operator may put beside the program, and what this installation has accepted.
inline const std::string kReleaseSignatureName = "release.sig";
inline const boost::filesystem::path kReleaseKeyFileName{"release-key.pub"};
inline const boost::filesystem::path kReleaseStatePath = kUpdaterDir / "release_state.txt";
// SHA-256 of the version server's files as last verified, so that a current file is not read again.
inline const boost::filesystem::path kReleaseDigestsPath = kUpdaterDir / "release_digests.dat";
// What this installation tells version servers that ask: a lasting random id, and for each
// server host the extension it offered and the release it named last.
inline const boost::filesystem::path kInstallationIdPath = kUpdaterDir / "installation_id.txt";
inline const boost::filesystem::path kVersionServersPath = kUpdaterDir / "version_servers.txt";

// Keys of "launcher_info.cfg".
inline const std::string kKeyUpdaterName = "updater_name";
inline const std::string kKeyGameClientPath = "gameclient_path";
inline const std::string kKeyUpdater = "updater";
inline const std::string kKeyHostList = "host_list";
inline const std::string kKeySaveDir = "save_dir";
inline const std::string kKeyFileList = "file_list";
inline const std::string kKeyName = "name";
inline const std::string kKeyPath = "path";
inline const std::string kKeySha1 = "sha1";
inline const std::string kKeySize = "size";
// Key of "test.cfg".
inline const std::string kKeyStarterCfgHost = "starter_cfg_host";

// Charset of all narrow text: configuration values, network data and the log (code page 936).
inline const char* const kNarrowCharset = "CP936";
