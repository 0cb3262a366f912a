# The WebView2 SDK of the Windows shell, fetched by scripts/webview2-sdk.sh into VELMORA_WEBVIEW2_SDK
# (include/WebView2.h, x64/WebView2Loader.dll): the header as a system include, compiled by mingw-w64 as it is,
# and the loader the program loads at run time from its own folder.
set(VELMORA_WEBVIEW2_SDK "$ENV{VELMORA_WEBVIEW2_SDK}" CACHE PATH "WebView2 SDK folder (scripts/webview2-sdk.sh)")
if(NOT EXISTS "${VELMORA_WEBVIEW2_SDK}/include/WebView2.h")
    message(FATAL_ERROR "VELMORA_WEBVIEW2_SDK does not hold include/WebView2.h: run scripts/test-windows.sh, or "
                        "scripts/webview2-sdk.sh and pass the folder it prints")
endif()
set(VELMORA_WEBVIEW2_LOADER "${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll")

# WebView2.h includes "EventToken.h"; mingw-w64 names the header in lower case.
set(velmora_webview2_compat ${CMAKE_BINARY_DIR}/webview2-compat)
file(WRITE ${velmora_webview2_compat}/EventToken.h.in "#include <eventtoken.h>\n")
configure_file(${velmora_webview2_compat}/EventToken.h.in ${velmora_webview2_compat}/EventToken.h COPYONLY)

add_library(velmora_webview2 INTERFACE)
target_include_directories(velmora_webview2 SYSTEM INTERFACE ${VELMORA_WEBVIEW2_SDK}/include ${velmora_webview2_compat})
target_link_libraries(velmora_webview2 INTERFACE ole32 oleaut32 uuid shlwapi shell32 user32)
add_library(velmora::webview2 ALIAS velmora_webview2)
