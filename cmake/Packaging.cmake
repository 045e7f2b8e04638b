# Installing Velquor on a desktop (`cmake --install`) and its Debian package
# (`cpack -G DEB` in the build tree, or `make package` from the top).

include(GNUInstallDirs)

set(VELQUOR_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

install(TARGETS velquor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The parts loaded on demand; the programs look for them in ../lib/velquor.
install(TARGETS velquor-jpeg velquor-tiff velquor-portal LIBRARY DESTINATION ${VELQUOR_MODULE_DIR})
# The launcher in the menu, and "Open with Velquor" in file managers.
install(FILES ${VELQUOR_DATA_DIR}/velquor.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VELQUOR_DATA_DIR}/velquor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${VELQUOR_DATA_DIR}/velquor.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The thumbnailer: file managers find it through the .thumbnailer entry and
# show drawings' previews as their thumbnails; its manual page is velquor's.
install(TARGETS velquor-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELQUOR_DATA_DIR}/velquor.thumbnailer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers)
install(FILES ${VELQUOR_DATA_DIR}/velquor-thumbnailer.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# What software centres list the application by.
install(FILES ${VELQUOR_DATA_DIR}/io.github.velquor.Velquor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velquor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for the preview picture inside CorelDRAW drawings")
set(CPACK_PACKAGE_DESCRIPTION
  "Velquor opens a CorelDRAW drawing (X7 or later, a ZIP archive), decodes the
picture the drawing carries of itself (PNG, JPEG or TIFF) and shows it, one
picture pixel per screen pixel, in a window of its own, on X11 and Wayland.
Without an argument it asks for the drawing in the desktop's file dialog.
Its thumbnailer lets file managers show each drawing's preview as its icon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# velquor_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velquor developers")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Depends: worked out by dpkg-shlibdeps from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The file dialog: the desktop portal, or zenity where there is none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, xdg-desktop-portal")

include(CPack)
