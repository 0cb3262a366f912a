# The Debian package of the launcher (`cpack -G DEB` in the build folder): the program, its desktop entry and
# its icons, as the install rules of src/shell place them under /usr. Library dependencies are read from the
# program by dpkg-shlibdeps, so they follow whatever the build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-launcher)
set(CPACK_PACKAGE_VENDOR velmora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora game network launcher")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Signs in to a Velmora master account, keeps the game client folder in line with the\n"
    "patch server's manifest, starts the game, and offers news, support tickets and donations.")
set(CPACK_PACKAGE_CONTACT "velmora <suporte@velmora.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMORA_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, but needed: the page's texts hold colour emoji (flags, a crown, a bin), which a new Debian
# system has no font for. CPack adds the libraries found by dpkg-shlibdeps to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-noto-color-emoji)
# Not linked, but wanted: a Secret Service keeps the session store's key (without one it lives in a key file),
# and the game clients are Windows programs, started through wine unless the build names another runner.
set(velmora_recommends gnome-keyring)
if(VELMORA_GAME_RUNNER STREQUAL "wine")
    list(APPEND velmora_recommends wine)
endif()
list(JOIN velmora_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
include(CPack)
