; The Windows installer: a per-user install that needs no administrator,
; into %LOCALAPPDATA%\Programs\Zevrin Connect, with a Start menu entry and an
; uninstaller listed in Apps & features. The uninstaller removes the program
; and leaves the user's profiles, host keys and log in %APPDATA%\Zevrin\Connect
; and the saved secrets in Credential Manager, as the Debian package does with
; ~/.config/Zevrin/Connect.
;
; makensis gets VERSION (the project's version), VERSION4 (the same as four
; numbers), EXE (the built program), ICON and OUTFILE from the build
; (cmake/packaging_windows.cmake).

Unicode true
; The program is 64-bit; so is the installer, which also lets it run where
; only 64-bit Windows programs can.
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | VERSION4 | EXE | ICON | OUTFILE
  !error "VERSION, VERSION4, EXE, ICON and OUTFILE must be defined"
!endif

!define PRODUCT "Zevrin Connect"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZevrinConnect"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; A per-user install: no elevation prompt, nothing outside the user's own
; folders and HKCU.
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Zevrin"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Zevrin"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ; The Start menu and the uninstall entry are the current user's.
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Zevrin Connect"
  SetOutPath "$INSTDIR"
  File "/oname=zevrin-connect.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\zevrin-connect.exe" "" "$INSTDIR\zevrin-connect.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zevrin"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zevrin-connect.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put there: the profiles folder under $APPDATA is
  ; the user's and stays.
  Delete "$INSTDIR\zevrin-connect.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
