# velmora_add_windows_installer(<target> [ALL] PROGRAM <launcher target> LOADER <dll> OUTPUT <file>
#                               [VERSION <x.y.z>] [DEPENDS <targets>...]):
# the NSIS installer of packaging/windows/installer.nsi around a launcher program and the WebView2Loader.dll
# shipped beside it, made by makensis (Debian's nsis). VERSION, the project's by default, must be the version
# the program's own version block carries.
find_program(VELMORA_MAKENSIS makensis REQUIRED)
function(velmora_add_windows_installer target)
    cmake_parse_arguments(ARG "ALL" "PROGRAM;LOADER;OUTPUT;VERSION" "DEPENDS" ${ARGN})
    if(NOT ARG_VERSION)
        set(ARG_VERSION ${PROJECT_VERSION})
    endif()
    set(script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
    set(icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)
    get_filename_component(folder ${ARG_OUTPUT} DIRECTORY)
    # The program goes in without its debug information (a RelWithDebInfo build's is most of its size).
    set(program ${CMAKE_CURRENT_BINARY_DIR}/${target}-files/velmora-launcher.exe)
    # Warnings fail the build (-WX): each one so far named a real fault of the script.
    add_custom_command(OUTPUT ${ARG_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder} ${CMAKE_CURRENT_BINARY_DIR}/${target}-files
        COMMAND ${CMAKE_STRIP} --strip-all -o ${program} $<TARGET_FILE:${ARG_PROGRAM}>
        COMMAND ${VELMORA_MAKENSIS} -V2 -WX -DVERSION=${ARG_VERSION} -DPROGRAM=${program}
            -DLOADER=${ARG_LOADER} -DICON=${icon} -DOUTFILE=${ARG_OUTPUT} ${script}
        DEPENDS ${script} ${icon} ${ARG_PROGRAM} ${ARG_DEPENDS}
        COMMENT "Making the installer ${ARG_OUTPUT}"
        VERBATIM)
    if(ARG_ALL)
        add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
    else()
        add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
    endif()
endfunction()
