; Vandry's Windows installer, made by `scripts/package windows` with makensis (Debian nsis):
;   makensis -DVERSION=0.9.0 -DEXE=build-win/vandry.exe -DCOM=build-win/vandry.com \
;     -DFONT_LICENCES=build-win/generated/embedded_fonts-licences.txt \
;     -DICON=build-win/packaging/vandry.ico -DOUT=VandrySetup-0.9.0.exe vandry.nsi
; It installs vandry.exe (linked statically: no DLL of its own) and its console form vandry.com
; under Program Files, a Start-menu shortcut for every user, and an uninstaller listed in Apps &
; Features. The uninstaller removes exactly the files this installer wrote; the machines folder
; (%USERPROFILE%\Vandry) with its profiles, disks and backups is the user's and never touched.
; Neither changes a file while Vandry runs: each asks for it to be closed first (silently, each
; fails with status 3 and says why on standard error), and a file that cannot be written or
; removed fails the whole run (status 2) instead of being skipped.
; A 64-bit installer for the 64-bit program: it sees the real Program Files and registry.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
; The program's own icon (built beside vandry.exe, from the same SVG as the Linux one).
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vandry"
; What the running program holds: its claim, a file it keeps open without sharing (any open of it
; fails while it runs), and its own program file, which no one may write while it runs.
!define CLAIM "vandry\instance.lock"
!define RUNNING_TEXT "Vandry is running. Close its window (running machines keep running), then choose Retry."
!define RUNNING_SILENT "Vandry is running: close it first (running machines keep running); nothing was changed."
; A file that cannot be written is an error to stop at, never one to skip.
AllowSkipFiles off

Name "Vandry ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Vandry"
BrandingText "Vandry ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Vandry"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Vandry installer"
VIAddVersionKey "LegalCopyright" "The Vandry developers"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run Vandry"
!define MUI_FINISHPAGE_RUN_FUNCTION run_vandry
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "Vandry will be removed from the folder below. Your machines folder \
(%USERPROFILE%\Vandry, or the older folder Vandry names under its machine list) stays, with its \
profiles, disks and backups; machines still running keep running."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Says why the run stops: on standard error for a script (a windowed program writes there only when
; its caller gave it one), and in a message box unless silent.
!macro SAY_AND_QUIT UN
Function ${UN}say
  Exch $0
  System::Call 'kernel32::GetStdHandle(i -12) p .r1'
  StrCmp $1 0 +2
  FileWrite $1 "$0$\r$\n"
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  Pop $0
FunctionEnd
!macroend
!insertmacro SAY_AND_QUIT ""
!insertmacro SAY_AND_QUIT "un."

; $0 is 1 while Vandry runs: its claim is held, or a program file of $INSTDIR cannot be opened for
; writing (a copy of another account, or one started before the claim existed).
!macro RUNNING UN
Function ${UN}vandry_running
  StrCpy $0 0
  SetShellVarContext current
  IfFileExists "$LOCALAPPDATA\${CLAIM}" 0 program
  ClearErrors
  FileOpen $1 "$LOCALAPPDATA\${CLAIM}" a
  IfErrors held
  FileClose $1
  Goto program
held:
  StrCpy $0 1
  Goto done
program:
  IfFileExists "$INSTDIR\vandry.exe" 0 done
  ClearErrors
  FileOpen $1 "$INSTDIR\vandry.exe" a
  IfErrors 0 +3
  StrCpy $0 1
  Goto done
  FileClose $1
done:
  SetShellVarContext all
FunctionEnd

Function ${UN}until_closed
again:
  Call ${UN}vandry_running
  StrCmp $0 0 closed
  IfSilent silent
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${RUNNING_TEXT}" IDRETRY again
  SetErrorLevel 1
  Quit
silent:
  SetErrorLevel 3
  Push "${RUNNING_SILENT}"
  Call ${UN}say
  Quit
closed:
FunctionEnd
!macroend
!insertmacro RUNNING ""
!insertmacro RUNNING "un."

; Fails the run, before anything is written, when a file the install replaces cannot be written.
!macro WRITABLE NAME
  IfFileExists "$INSTDIR\${NAME}" 0 +8
  ClearErrors
  FileOpen $1 "$INSTDIR\${NAME}" a
  IfErrors 0 +4
  Push "Vandry cannot be installed: $INSTDIR\${NAME} cannot be written (in use or read-only); nothing was changed."
  Call say
  Abort
  FileClose $1
!macroend

Function .onInit
  Call until_closed
FunctionEnd

Function un.onInit
  Call un.until_closed
FunctionEnd

; Started as the signed-in user, not with the installer's administrator rights.
Function run_vandry
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\vandry.exe"'
FunctionEnd

Section "Vandry"
  SetShellVarContext all
  ; Started between the question and now: nothing is changed yet.
  Call vandry_running
  StrCmp $0 0 free
  SetErrorLevel 3
  Push "${RUNNING_SILENT}"
  Call say
  Abort
free:
  SetErrorLevel 2
  !insertmacro WRITABLE vandry.exe
  !insertmacro WRITABLE vandry.com
  !insertmacro WRITABLE uninstall.exe
  SetOutPath "$INSTDIR"
  ClearErrors
  ; Both program files or neither: a failure here ends the run before the registry says anything.
  File "/oname=vandry.exe" "${EXE}"
  File "/oname=vandry.com" "${COM}"
  ; The licences of the fonts compiled into the program, which ask to go with every copy.
  File "/oname=fonts-licences.txt" "${FONT_LICENCES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Vandry.lnk" "$INSTDIR\vandry.exe"
  IfErrors 0 +4
  Push "Vandry could not be installed: its uninstaller or its Start-menu shortcut could not be written."
  Call say
  Abort

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Vandry"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Vandry developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vandry.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  SetErrorLevel 0
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; The program files go first: while either is left, the shortcut, the uninstaller and the
  ; registration stay, so the uninstall can be run again.
  Delete "$INSTDIR\vandry.exe"
  Delete "$INSTDIR\vandry.com"
  IfFileExists "$INSTDIR\vandry.exe" left
  IfFileExists "$INSTDIR\vandry.com" left
  Delete "$SMPROGRAMS\Vandry.lnk"
  Delete "$INSTDIR\fonts-licences.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder the user put beside the program (runtime\angle) stays with it.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Goto done
left:
  SetErrorLevel 2
  Push "Vandry could not be removed: a program file in $INSTDIR is in use or protected. Close Vandry and uninstall again."
  Call un.say
  Abort
done:
SectionEnd
