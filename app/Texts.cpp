/*
 * Builds the player's status texts and clamps percentages for the bar.
 */
#include "app/Texts.hpp"

std::string FinishedText(std::int32_t result)
{
    if (result == kResultSuccess) {
        return kTextDone;
    }
    std::string text = kTextFailed;
    if (result == kResultServerUnreachable) {
        text += kTextUnreachableSuffix;
    }
    return text;
}

// Example: -5 becomes 4294967291 as unsigned and shows 100; 250 shows 100; 42 stays 42.
int BarValue(std::int32_t percent)
{
    // The controller's percentage is the low 32 bits of an unsigned quotient.
    const std::uint32_t value = static_cast<std::uint32_t>(percent);
    return value > 100 ? 100 : static_cast<int>(value);
}

std::string PlanningText(std::uint64_t files)
{
    return "正在准备差异更新(" + std::to_string(files) + "个文件)...";
}

std::string RetryText(RetryReason reason, std::int64_t seconds)
{
    const char* const why =
        reason == RetryReason::VersionServer ? "版本服务器同步失败，" : "更新文件未能全部下载，";
    return why + std::to_string(seconds) + "秒后重试";
}
