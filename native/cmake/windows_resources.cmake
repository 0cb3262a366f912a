# velmora_add_windows_resources(<target> DESCRIPTION <text> [VERSION <x.y.z>]): gives a Windows program its
# application manifest (Common Controls 6.0, UTF-8 code page, no elevation), the launcher's icon and a version
# block of the project's version (or VERSION). Does nothing when the build is not for Windows.
function(velmora_add_windows_resources target)
    if(NOT WIN32)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DESCRIPTION;VERSION" "" ${ARGN})
    if(NOT ARG_VERSION)
        set(ARG_VERSION ${PROJECT_VERSION})
    endif()
    set(VELMORA_RC_VERSION ${ARG_VERSION})
    string(REPLACE "." "," VELMORA_RC_VERSION_COMMAS ${ARG_VERSION})
    get_target_property(VELMORA_RC_NAME ${target} OUTPUT_NAME)
    if(NOT VELMORA_RC_NAME)
        set(VELMORA_RC_NAME ${target})
    endif()
    set(VELMORA_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(VELMORA_RC_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
    set(VELMORA_RC_MANIFEST ${folder}/${VELMORA_RC_NAME}.manifest)
    set(templates ${PROJECT_SOURCE_DIR}/packaging/windows)
    configure_file(${templates}/program.manifest.in ${VELMORA_RC_MANIFEST} @ONLY)
    configure_file(${templates}/program.rc.in ${folder}/${VELMORA_RC_NAME}.rc @ONLY)
    # windres reports no dependencies of its own.
    set_source_files_properties(${folder}/${VELMORA_RC_NAME}.rc PROPERTIES
        OBJECT_DEPENDS "${VELMORA_RC_MANIFEST};${VELMORA_RC_ICON}")
    target_sources(${target} PRIVATE ${folder}/${VELMORA_RC_NAME}.rc)
endfunction()
