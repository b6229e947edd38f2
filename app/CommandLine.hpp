#pragma once
// The options that only tell something and never start a run: --help (-h) and --version; and
// --verify, which changes what the run does. Everything else on the command line is left alone,
// as before: the launcher is started without arguments, and Qt takes its own (-platform ...)
// from what remains.

#include <cstdint>
#include <ostream>
#include <string>

// When argv asks for help or the version, writes it to out and returns true: the caller then
// ends with exit code 0, before the single-instance lock or any file is touched.
bool PrintInformationRequested(int argc, char** argv, std::ostream& out);

// Whether argv asks for the console front end (--console). Only the Windows program asks: there
// is always a desktop there, while on Linux the console is what a run without a display gets.
bool ConsoleRequested(int argc, char** argv);

// Whether argv asks for a verifying run (--verify): every file hashed again, every package
// compared with what it unpacked, repairs made, a summary shown, and no program started.
bool VerifyRequested(int argc, char** argv);

// Takes "--limit-rate RATE" or "--limit-rate=RATE" (bytes per second; K and M suffixes; 0 for
// none) into bytesPerSecond, which stays as it was without the option. False, with a message in
// error, when the rate is missing or not a rate: the caller ends with exit code 1 then.
bool ReadRateLimit(int argc, char** argv, std::uint64_t& bytesPerSecond, std::string& error);
