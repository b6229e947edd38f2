#pragma once
// The checks before anything else happens: one launcher per machine, and write access to the
// current directory. Each refusal shows its error box (through ShowErrorAlert) before returning.

#include "support/SingleInstance.hpp"

enum class StartUpResult {
    Ready,
    AlreadyRunning, // box "不能多次启动登录器"
    NoWriteAccess,  // box "没有写文件权限，更改游戏目录"
};

// Refuses when another process holds the lock (which the caller has just tried to take and
// keeps for as long as it runs), then probes that "writeTest.txt" can be created in the current
// directory and removes it again. When the lock could not be tried at all, start-up goes on
// without it. Nothing is written on a refusal (no log, no directories).
StartUpResult CheckStartUp(const SingleInstance& lock);

inline const char* const kWriteProbeName = "writeTest.txt";
