#pragma once
// The installation id: 128 random bits from the platform's random source, kept in
// "updater/installation_id.txt" as 32 lowercase hex digits and a line end. It names no user,
// machine or hardware; a version server that asks is told it, so that it can place and count
// launchers. Deleting the file gives the installation a new one.

#include <string>

// The kept id, or a new one written in its place when the file is missing or holds anything
// else (logged). Empty when no id could be kept (logged): a launcher that cannot keep its id
// sends none rather than a new one on every run, which would count it again each time.
std::string LoadInstallationId();
