// A stand-in for the programs the launcher starts (the updater, a new launcher): it writes
// "note.txt" in its working directory (its command line's parameter text and its own path, UTF-8,
// one per line) under a temporary name and then moves it into place, so a reader sees it whole.

#include <windows.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* wide)
{
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], length, nullptr, nullptr);
    }
    return text;
}

// The parameter text: what follows the program's name on the command line, as it stands.
const wchar_t* Parameters(const wchar_t* line)
{
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"') {
            quoted = !quoted;
        } else if (*line == L' ' && !quoted) {
            break;
        }
    }
    while (*line == L' ') {
        ++line;
    }
    return line;
}

} // namespace

int main()
{
    wchar_t self[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    const std::string note = Utf8(Parameters(::GetCommandLineW())) + "\n" + Utf8(self) + "\n";
    const HANDLE file = ::CreateFileW(L"note.txt.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    ::CloseHandle(file);
    return ok && ::MoveFileExW(L"note.txt.tmp", L"note.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
