#pragma once
// Ends the launcher at once with the given exit code.
//
// The worker thread is never stopped or joined, and it may still be running (the window closed
// mid-run) or be waiting inside a hand-over to the window. So the process does not run static
// destructors under its feet: the output streams are flushed (the log flushes every entry
// itself) and the process ends without further clean-up.

[[noreturn]] void EndProcess(int code);
