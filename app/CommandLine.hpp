#pragma once
// The options that only tell something and never start a run: --help (-h) and --version; and
// --verify, which changes what the run does. Everything else on the command line is left alone,
// as before: the launcher is started without arguments, and Qt takes its own (-platform ...)
// from what remains.

#include <ostream>

// When argv asks for help or the version, writes it to out and returns true: the caller then
// ends with exit code 0, before the single-instance lock or any file is touched.
bool PrintInformationRequested(int argc, char** argv, std::ostream& out);

// Whether argv asks for a verifying run (--verify): every file hashed again, every package
// compared with what it unpacked, repairs made, a summary shown, and no program started.
bool VerifyRequested(int argc, char** argv);
