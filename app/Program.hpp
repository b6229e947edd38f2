#pragma once
// The launcher program: picks the window or the console front end and runs it. Returns the exit
// code; the caller ends the process with it (EndProcess), the worker thread possibly still
// running.

int RunLauncher(int& argc, char** argv);
