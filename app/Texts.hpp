#pragma once
// What the player reads, in the window and on the console alike (UTF-8), and the console's exit
// codes.

#include "update/UpdateContext.hpp"

#include <cstdint>
#include <string>

inline const char* const kCaptionError = "错误";
inline const char* const kCaptionFatal = "严重错误";
inline const char* const kTextAlreadyRunning = "不能多次启动登录器";
inline const char* const kTextNoWriteAccess = "没有写文件权限，更改游戏目录";
inline const char* const kTextLaunchFailed = "启动登陆器失败";

inline const char* const kWindowTitle = "Launcher";
inline const char* const kTextChecking = "正在检测更新...";
inline const char* const kTextDone = "更新完成";
inline const char* const kTextFailed = "更新失败";
inline const char* const kTextUnreachableSuffix = ",无法连接到服务器"; // ASCII comma
inline const char* const kTextSlogan = "泽尔特大陆，勇者归来，冒险从此启程！";

// Result codes of WM_UPDATE_FINISHED that the front ends tell apart.
constexpr std::int32_t kResultSuccess = 0;
constexpr std::int32_t kResultServerUnreachable = 2;

// Why the worker waits, with the seconds left: "版本服务器同步失败，3秒后重试" or
// "更新文件未能全部下载，3秒后重试", as the run log words it.
std::string RetryText(RetryReason reason, std::int64_t seconds);

// While a patch download is planned: "正在准备差异更新(3个文件)...".
std::string PlanningText(std::uint64_t files);

// "更新完成" for success; "更新失败", with ",无法连接到服务器" for result 2, for anything else.
std::string FinishedText(std::int32_t result);

// A percentage as the bar shows it: values above 100 (and the negative ones that an overflowing
// count would give) show a full bar.
int BarValue(std::int32_t percent);

// Exit codes of the program.
constexpr int kExitHandedOver = 0;        // the next program was started (window: also when not)
constexpr int kExitUpdateFailed = 1;      // the run ended with a failure
constexpr int kExitServerUnreachable = 2; // the run ended with result 2
constexpr int kExitRefused = 3;           // second instance, or no write access
constexpr int kExitHandOverFailed = 4;    // console only: updated, but the next program did not start
constexpr int kExitInformationShown = 0;  // --help or --version: printed, nothing run
constexpr int kExitVerified = 0;          // --verify: all files right (or repaired); nothing started
