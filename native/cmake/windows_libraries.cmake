# The third-party libraries of the Windows build, cross-built statically by scripts/windows-deps.sh into
# VELMORA_WINDOWS_PREFIX, under the same target names the Linux build gets from its find modules.
if(NOT VELMORA_WINDOWS_PREFIX)
    message(FATAL_ERROR "VELMORA_WINDOWS_PREFIX is not set: run scripts/test-windows.sh, or scripts/windows-deps.sh "
                        "and pass the folder it prints")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# A static libcrypto needs the system libraries its DLL would have pulled in: randomness comes from BCrypt.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt ws2_32 crypt32 user32 advapi32)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# The static decoder and encoder lean on brotlicommon, which the pkg-config files name only as private.
target_link_libraries(PkgConfig::BROTLI INTERFACE ${VELMORA_WINDOWS_PREFIX}/lib/libbrotlicommon.a)

# libcurl.pc lists a static libcurl's own dependencies (brotli, Schannel's system libraries) as private ones.
pkg_check_modules(CURL_STATIC REQUIRED libcurl)
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_WINDOWS_PREFIX}/include"
    INTERFACE_LINK_DIRECTORIES "${CURL_STATIC_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${CURL_STATIC_STATIC_LIBRARIES}")

# Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
