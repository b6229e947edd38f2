/*
 * Checks the lock first, so a second launcher is refused before it touches the disk. Only then
 * does it create, close and remove a probe file; the removal's result is not needed, because the
 * creation already proved write access.
 */
#include "app/StartUp.hpp"

#include "app/Texts.hpp"
#include "support/Alert.hpp"
#include "support/FileManager.hpp"

StartUpResult CheckStartUp(const SingleInstance& lock)
{
    if (lock.state() == SingleInstance::State::AlreadyTaken) {
        ShowErrorAlert(kCaptionError, kTextAlreadyRunning);
        return StartUpResult::AlreadyRunning;
    }

    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle probe = files.OpenForWrite(kWriteProbeName, false);
    if (!probe) {
        ShowErrorAlert(kCaptionError, kTextNoWriteAccess);
        return StartUpResult::NoWriteAccess;
    }
    files.CloseFile(probe);
    (void)files.RemoveFile(kWriteProbeName, false);
    return StartUpResult::Ready;
}
