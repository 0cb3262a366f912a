; The Velmora Launcher installer: a per-user install under the user's local programs folder, without
; administrator rights. Built by makensis (native/cmake/windows_installer.cmake) with these definitions:
;   VERSION   the release version (x.y.z); the program's own version block must carry the same
;   PROGRAM   the launcher program to install (installed as velmora-launcher.exe)
;   LOADER    the WebView2Loader.dll shipped beside it
;   ICON      the launcher's icon
;   OUTFILE   the installer to write
;
; Switches, besides NSIS's own /S (silent) and /D=folder (last, unquoted):
;   /P        passive: the progress window only, no question asked, closed when done
;   /R        start the launcher when done
;   /UPDATE   an update over an installed launcher: into its folder, replacing the program as soon as the
;             old one has ended
;   /ARGS     everything after it is handed to the launcher started by /R
; The self-updater starts an update with "/P /R /UPDATE /ARGS" and the launcher's own arguments. Nothing in
; the player's data folders (%APPDATA%\com.velmora.launcher, %LOCALAPPDATA%\com.velmora.launcher) is ever
; touched, by the installer or the uninstaller.

!ifndef VERSION | PROGRAM | LOADER | ICON | OUTFILE
!error "VERSION, PROGRAM, LOADER, ICON and OUTFILE must be defined (-DNAME=value)"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Velmora Launcher"
!define IDENTIFIER "com.velmora.launcher"
!define PUBLISHER "velmora"
!define PROGRAM_FILE "velmora-launcher.exe"
!define LOADER_FILE "WebView2Loader.dll"
!define UNINSTALLER_FILE "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"
; How long an update waits for the old launcher to let go of its files: 120 tries, 250 ms apart.
!define REPLACE_TRIES 120
!define REPLACE_PAUSE_MS 250

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Relaunch
Var Update
Var LauncherArguments

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassiveOrUpdate
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishPage
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; Reads the switches from the command line: words up to "/ARGS", whatever follows it for the launcher.
Function ReadSwitches
    ${GetParameters} $0
    StrCpy $Passive 0
    StrCpy $Relaunch 0
    StrCpy $Update 0
    StrCpy $LauncherArguments ""
    next_word:
        StrCpy $1 $0 1
        ${If} $1 == " "
            StrCpy $0 $0 "" 1
            Goto next_word
        ${EndIf}
        StrCmp $0 "" done
        StrCpy $2 0
        word_end:
            StrCpy $1 $0 1 $2
            StrCmp $1 " " +4
            StrCmp $1 "" +3
            IntOp $2 $2 + 1
            Goto word_end
        StrCpy $3 $0 $2
        StrCpy $0 $0 "" $2
        ${If} $3 == "/ARGS"
            StrCpy $LauncherArguments $0 "" 1
            Goto done
        ${ElseIf} $3 == "/P"
            StrCpy $Passive 1
        ${ElseIf} $3 == "/R"
            StrCpy $Relaunch 1
        ${ElseIf} $3 == "/UPDATE"
            StrCpy $Update 1
        ${EndIf}
        Goto next_word
    done:
FunctionEnd

Function .onInit
    SetShellVarContext current
    Call ReadSwitches
    ${If} $Passive == 1
        SetAutoClose true
    ${EndIf}
FunctionEnd

Function SkipWhenPassiveOrUpdate
    ${If} $Passive == 1
    ${OrIf} $Update == 1
        Abort
    ${EndIf}
FunctionEnd

; Passive: nothing to click. /R: the launcher is already started.
Function SkipFinishPage
    ${If} $Passive == 1
    ${OrIf} $Relaunch == 1
        Abort
    ${EndIf}
FunctionEnd

Function StartLauncher
    Exec '"$INSTDIR\${PROGRAM_FILE}" $LauncherArguments'
FunctionEnd

; Puts "<name>.new" in the place of <name> (on the stack). A launcher that is ending still holds its files for
; a moment, so the old file is retried for a while before the install gives up.
Function ReplaceFile
    Exch $0
    Push $1
    StrCpy $1 0
    retry:
        ClearErrors
        Delete "$INSTDIR\$0"
        IfErrors wait
        Rename "$INSTDIR\$0.new" "$INSTDIR\$0"
        IfErrors wait
        Goto replaced
    wait:
        IntOp $1 $1 + 1
        IntCmp $1 ${REPLACE_TRIES} failed
        Sleep ${REPLACE_PAUSE_MS}
        Goto retry
    failed:
        Delete "$INSTDIR\$0.new"
        DetailPrint "Não foi possível substituir $INSTDIR\$0: o arquivo continua em uso."
        MessageBox MB_OK|MB_ICONSTOP "Não foi possível substituir $INSTDIR\$0: o arquivo continua em uso.$\r$\n$\r$\nFeche o Velmora Launcher e execute o instalador de novo." /SD IDOK
        SetErrorLevel 2
        Quit
    replaced:
    Pop $1
    Pop $0
FunctionEnd

; True (1 in $0) when a WebView2 Runtime is registered, for the machine or for this user. A 32-bit view of
; HKLM is where its installer registers it on 64-bit Windows.
Function HasWebView2Runtime
    SetRegView 32
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
    SetRegView lastused
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        StrCpy $0 0
    ${Else}
        StrCpy $0 1
    ${EndIf}
FunctionEnd

Section "${PRODUCT}"
    SetOutPath "$INSTDIR"
    File "/oname=${LOADER_FILE}.new" "${LOADER}"
    File "/oname=${PROGRAM_FILE}.new" "${PROGRAM}"
    Push "${LOADER_FILE}"
    Call ReplaceFile
    Push "${PROGRAM_FILE}"
    Call ReplaceFile
    WriteUninstaller "$INSTDIR\${UNINSTALLER_FILE}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${PROGRAM_FILE}" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_FILE}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_FILE}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    Call HasWebView2Runtime
    ${If} $0 == 0
        DetailPrint "O Microsoft Edge WebView2 Runtime não está instalado: baixe-o em ${WEBVIEW2_DOWNLOAD}"
        ; A player who runs the installer is told at once; a passive or silent install asks nothing, and the
        ; launcher itself says the same when it cannot open.
        ${IfNot} ${Silent}
        ${AndIf} $Passive == 0
            MessageBox MB_OK|MB_ICONINFORMATION "O Velmora Launcher precisa do Microsoft Edge WebView2 Runtime, que não está instalado neste computador.$\r$\n$\r$\nBaixe-o gratuitamente na página da Microsoft ${WEBVIEW2_DOWNLOAD} (opção $\"Evergreen Bootstrapper$\"), instale-o e abra o launcher." /SD IDOK
        ${EndIf}
    ${EndIf}

    ${If} $Relaunch == 1
        Call StartLauncher
    ${EndIf}
SectionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Uninstall"
    Delete "$INSTDIR\${PROGRAM_FILE}"
    Delete "$INSTDIR\${LOADER_FILE}"
    Delete "$INSTDIR\${UNINSTALLER_FILE}"
    ; Only when empty: whatever else the player put there stays.
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
