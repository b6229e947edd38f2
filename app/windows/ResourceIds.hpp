#pragma once
// Numbers shared by Launcher.rc and the code that loads what it describes. Plain macros: the
// resource compiler reads this file too.

#define IDR_MAINFRAME 128       // the icon
#define IDD_LAUNCHER_DIALOG 102 // the progress window's template
#define IDC_PROGRESS 1000
#define IDC_STATUS 1001
