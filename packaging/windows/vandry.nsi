; Vandry's Windows installer, made by `scripts/package windows` with makensis (Debian nsis):
;   makensis -DVERSION=0.9.0 -DEXE=build-win/vandry.exe -DICON=build-win/packaging/vandry.ico \
;     -DOUT=VandrySetup-0.9.0.exe vandry.nsi
; It installs vandry.exe (linked statically: no DLL of its own) under Program Files, a Start-menu
; shortcut for every user, and an uninstaller listed in Apps & Features. The uninstaller removes
; exactly the files this installer wrote; the machines folder (%USERPROFILE%\Vandry) with its
; profiles, disks and backups is the user's and never touched.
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
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Vandry"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=vandry.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Vandry.lnk" "$INSTDIR\vandry.exe"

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
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Vandry.lnk"
  Delete "$INSTDIR\vandry.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder the user put beside the program (runtime\angle) stays with it.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
