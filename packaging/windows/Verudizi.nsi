; The Windows installer of the launcher, made by makensis (NSIS 3) from scripts/package --windows:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.1.0 -DSTAGE=DIR -DICON=Launcher.ico
;            -DOUTFILE=Setup.exe [-DTARGET=amd64-unicode] [-DSIGN_SCRIPT=FILE]
;            [-DNAME=... -DPUBLISHER=...] Verudizi.nsi
;
; STAGE holds what is installed: Verudizi.exe and, when the build trusts a release key,
; release-key.pub. SIGN_SCRIPT, when given, is run as "bash FILE PATH" on the uninstaller and on
; the installer, and signs the file in place.
;
; The installer is per machine: the launcher asks for administrator rights at every start (its
; manifest), takes a lock that is one per machine, and so is installed once for everyone.
; The default game directory is <system drive>\Games\Verudizi, not Program Files: the launcher,
; the updater it starts and the game they fetch write into the game directory, and a new folder
; under a drive's root lets every signed-in user change what is in it (the root's inherited
; rights), while Program Files lets only an elevated program write. A game started later by the
; player, without elevation, can then still write its own settings and screenshots beside itself.
;
; Uninstalling removes the game directory whole when the player says yes (silent: always), so the
; installer never puts the game into a folder that holds anything but an earlier installation.

Unicode true
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}
!ifndef NAME
  !define NAME "Verudizi"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "The game's studio"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define UNINSTALLER "Uninstall.exe"

Name "${NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma
; Replaced in .onInit by the same folder on the system drive, unless /D or an earlier
; installation says where.
InstallDir "C:\Games\${NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
; NSIS would put a root given with /D silently back to the default folder; the check below
; refuses it instead, with exit code 2.
AllowRootDirInstall true
BrandingText "${NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!ifdef SIGN_SCRIPT
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunLauncher
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one shown on systems that have neither.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString DirIsRoot ${LANG_SIMPCHINESE} "请为游戏选择一个单独的文件夹，不要选择驱动器的根目录。"
LangString DirIsRoot ${LANG_ENGLISH} "Choose a folder of the game's own, not the root of a drive."
LangString DirNotEmpty ${LANG_SIMPCHINESE} "文件夹 $INSTDIR 不是空的，也不是已安装的 ${NAME}。$\r$\n卸载时会删除整个游戏文件夹，所以请选择一个空文件夹或新文件夹。"
LangString DirNotEmpty ${LANG_ENGLISH} "The folder $INSTDIR is not empty and holds no earlier installation of ${NAME}.$\r$\nUninstalling removes the game's folder with everything in it, so choose an empty or a new folder."
LangString RemoveGame ${LANG_SIMPCHINESE} "是否同时删除 $INSTDIR 中的游戏文件（下载的游戏、日志 Log 和 updater）？$\r$\n选择“否”将保留这些文件。"
LangString RemoveGame ${LANG_ENGLISH} "Also remove the game's files in $INSTDIR (the downloaded game, Log and updater)?$\r$\nChoose No to keep them."
LangString NotRemoved ${LANG_SIMPCHINESE} "无法删除 $INSTDIR 中的部分文件：${NAME} 可能仍在运行。"
LangString NotRemoved ${LANG_ENGLISH} "Some files in $INSTDIR could not be removed: ${NAME} may still be running."

; Sets result to 1 when dir is a drive's root or a share's ("C:", "C:\", "\\server\share\").
!macro IS_ROOT dir result
  Push $R8
  Push $R9
  ${GetRoot} "${dir}" $R9
  StrCpy $R8 "${dir}"
  ${DoWhile} $R8 != ""
    StrCpy ${result} $R8 1 -1
    ${If} ${result} != "\"
      ${Break}
    ${EndIf}
    StrCpy $R8 $R8 -1
  ${Loop}
  StrCpy ${result} 0
  ${If} $R8 == $R9
    StrCpy ${result} 1
  ${EndIf}
  Pop $R9
  Pop $R8
!macroend

; Whether $INSTDIR may become the game directory; shows why not and returns 0 if it may not.
; The folder is first written as Windows reads it: "T:\\", "C:\Games\.." and "C:\." are roots.
!macro CHECK_GAME_DIRECTORY result
  Push $R6
  Push $R7
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .R6, p 0) i .R7'
  ${If} $R7 > 0
  ${AndIf} $R7 < ${NSIS_MAX_STRLEN}
    StrCpy $INSTDIR $R6
  ${EndIf}
  StrCpy $R6 1
  ; The whole drive would go at uninstall.
  !insertmacro IS_ROOT "$INSTDIR" $R7
  ${If} $R7 = 1
    MessageBox MB_OK|MB_ICONSTOP "$(DirIsRoot)" /SD IDOK
    StrCpy $R6 0
  ${Else}
    ${DirState} "$INSTDIR" $R7
    ${If} $R7 = 1
    ${AndIfNot} ${FileExists} "$INSTDIR\Verudizi.exe"
    ${AndIfNot} ${FileExists} "$INSTDIR\${UNINSTALLER}"
      MessageBox MB_OK|MB_ICONSTOP "$(DirNotEmpty)" /SD IDOK
      StrCpy $R6 0
    ${EndIf}
  ${EndIf}
  Pop $R7
  Exch $R6 ; $R6 as it was, the result on the stack
  Pop ${result}
!macroend

Function .onInit
  ${GetOptions} "$CMDLINE" "/D=" $0
  ${If} ${Errors}
  ${AndIf} $INSTDIR == "C:\Games\${NAME}"
    ReadEnvStr $0 SYSTEMDRIVE
    ${If} $0 != ""
      StrCpy $INSTDIR "$0\Games\${NAME}"
    ${EndIf}
  ${EndIf}
  ; Without pages the directory is checked here: a studio's installer gets exit code 2.
  ${If} ${Silent}
    !insertmacro CHECK_GAME_DIRECTORY $1
    ${If} $1 = 0
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  !insertmacro CHECK_GAME_DIRECTORY $1
  ${If} $1 = 0
    Abort
  ${EndIf}
FunctionEnd

; The launcher works in its current directory: started from here, as from its shortcuts, in the
; game directory.
Function RunLauncher
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\Verudizi.exe"'
FunctionEnd

Section "${NAME}"
  SetOutPath "$INSTDIR"
  File "${STAGE}\Verudizi.exe"
  !if /FileExists "${STAGE}\release-key.pub"
    File "${STAGE}\release-key.pub"
  !endif
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; For everyone, like the installation; the shortcuts' working directory is $OUTDIR.
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\Verudizi.exe" "" "$INSTDIR\Verudizi.exe" 0
  CreateShortCut "$DESKTOP\${NAME}.lnk" "$INSTDIR\Verudizi.exe" "" "$INSTDIR\Verudizi.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Verudizi.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

; Removes the folder named on the stack with everything in it, never entering a link or a
; junction (a player may have put one into the game directory, pointing at their own files): the
; link itself goes, what it points to stays. RMDir /r would follow it, with administrator rights.
Function un.RemoveTree
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  FindFirst $R1 $R2 "$R0\*"
  ${DoWhile} $R2 != ""
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
      System::Call 'kernel32::GetFileAttributesW(w "$R0\$R2") i .R3'
      ${If} $R3 <> -1
        IntOp $R4 $R3 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
        IntOp $R3 $R3 & 0x10  ; FILE_ATTRIBUTE_DIRECTORY
        ${If} $R3 = 0
          Delete "$R0\$R2"
        ${ElseIf} $R4 <> 0
          RMDir "$R0\$R2"
        ${Else}
          Push "$R0\$R2"
          Call un.RemoveTree
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
  RMDir "$R0"
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; $INSTDIR is the uninstaller's own folder, never a drive's root (the installer refused one;
  ; a copy of the uninstaller put there by hand removes no drive either).
  !insertmacro IS_ROOT "$INSTDIR" $0
  MessageBox MB_YESNO|MB_ICONQUESTION "$(RemoveGame)" /SD IDYES IDNO keep
  ${If} $0 = 0
    ; Leave the folder to work in before removing it.
    SetOutPath "$TEMP"
    Push "$INSTDIR"
    Call un.RemoveTree
    ${If} ${FileExists} "$INSTDIR\*.*"
      MessageBox MB_OK|MB_ICONEXCLAMATION "$(NotRemoved)" /SD IDOK
    ${EndIf}
  ${EndIf}
  Goto done
keep:
  ; What the installer put there and the launcher's own copies; the game, its log and its update
  ; records stay for a later installation into the same folder.
  Delete "$INSTDIR\Verudizi.exe"
  Delete "$INSTDIR\Launcher.exe"
  Delete "$INSTDIR\Launcher.exe.tmp"
  Delete "$INSTDIR\release-key.pub"
  Delete "$INSTDIR\writeTest.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
done:
SectionEnd
