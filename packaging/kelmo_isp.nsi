; The Windows setup program: both programs under Program Files, a Start-menu shortcut to the
; dialog, and an uninstaller registered with Windows. makensis -DVERSION=x.y.z -DBIN=dir -DOUT=file
; A 64-bit setup for 64-bit programs (and for Windows without 32-bit support).
Target amd64-unicode

Name "Kelmo Scanner Upgrade ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\kelmo_isp"
RequestExecutionLevel admin
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kelmo_isp"
!define MENU "$SMPROGRAMS\Kelmo Scanner Upgrade"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${BIN}\kelmo_isp.exe"
  File "${BIN}\kelmo_flash.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "${MENU}"
  CreateShortcut "${MENU}\Kelmo Scanner Upgrade.lnk" "$INSTDIR\kelmo_isp.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kelmo Scanner Upgrade"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The kelmo_isp developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelmo_isp.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "${MENU}\Kelmo Scanner Upgrade.lnk"
  RMDir "${MENU}"
  Delete "$INSTDIR\kelmo_isp.exe"
  Delete "$INSTDIR\kelmo_flash.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
