# Installing Velquor on a desktop (`cmake --install`) and its Debian
# packages (`cpack -G DEB` in the build tree, or `make package` from the
# top): velquor, the programs and everything a desktop finds them by, and,
# where the KDE thumbnail plugin is built, velquor-kde with the plugin
# alone, so that installing the viewer pulls in no Qt.

include(GNUInstallDirs)

# Packing (cpack's preinstall step) and `make install` take what is built
# and build nothing themselves: the packaging tests pack the very programs
# other tests are running at the same moment, which a rebuild of a stale
# tree would relink under them. `make package` builds first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VELQUOR_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

install(TARGETS velquor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT velquor)
# The parts loaded on demand; the programs look for them in ../${VELQUOR_MODULE_DIR}.
install(TARGETS velquor-jpeg velquor-tiff velquor-portal LIBRARY DESTINATION ${VELQUOR_MODULE_DIR}
        COMPONENT velquor)
# The launcher in the menu, and "Open with Velquor" in file managers.
install(FILES ${VELQUOR_DATA_DIR}/velquor.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT velquor)
install(FILES ${VELQUOR_DATA_DIR}/velquor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT velquor)

# The thumbnailer: file managers find it through the .thumbnailer entry and
# show drawings' previews as their thumbnails.
install(TARGETS velquor-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT velquor)
install(FILES ${VELQUOR_DATA_DIR}/velquor.thumbnailer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers COMPONENT velquor)
# Drawings and templates known by their content (shared-mime-info's
# trigger rebuilds the MIME database when the package installs it).
install(FILES ${VELQUOR_DATA_DIR}/velquor.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT velquor)
# What software centres list the application by.
install(FILES ${VELQUOR_DATA_DIR}/io.github.velquor.Velquor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT velquor)

# Manual pages and the changelog compressed as Debian ships them (gzip -9n:
# no name or time stamp, so the same text always gives the same bytes);
# man reads them as they are. The thumbnailer's page is the viewer's.
find_program(GZIP gzip REQUIRED)
set(VELQUOR_COMPRESSED_DIR ${CMAKE_BINARY_DIR}/compressed)
set(VELQUOR_COMPRESSED)
# The changelog's newest entry names the packages' version, that of the
# release they are built on (cmake/PackageVersion.cmake).
file(READ ${VELQUOR_DATA_DIR}/debian/changelog changelog)
string(REGEX REPLACE "^velquor \\([^)]*\\)" "velquor (${VELQUOR_PACKAGE_VERSION})" changelog "${changelog}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog CONTENT "${changelog}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELQUOR_DATA_DIR}/debian/changelog)
foreach(source IN ITEMS ${VELQUOR_DATA_DIR}/velquor.1 ${VELQUOR_DATA_DIR}/velquor-thumbnailer.1
                        ${CMAKE_BINARY_DIR}/debian/changelog)
  get_filename_component(name ${source} NAME)
  set(target ${VELQUOR_COMPRESSED_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELQUOR_COMPRESSED_DIR}
    COMMAND ${GZIP} -9n -c ${source} > ${target}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND VELQUOR_COMPRESSED ${target})
endforeach()
add_custom_target(compressed_documents ALL DEPENDS ${VELQUOR_COMPRESSED})
install(FILES ${VELQUOR_COMPRESSED_DIR}/velquor.1.gz ${VELQUOR_COMPRESSED_DIR}/velquor-thumbnailer.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT velquor)

# The changelog's newest entry is this version's.
file(STRINGS ${VELQUOR_DATA_DIR}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^velquor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "data/debian/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_top}")
endif()

# Each package's copyright file and changelog, where Debian keeps them.
# The components and their packages: velquor, velquor-kde, and the picture
# loaders apart, as Debian ships gdk-pixbuf loaders and Qt image plugins
# (each pulls in its toolkit's libraries alone).
set(VELQUOR_PACKAGES velquor)
if(VELQUOR_KDE_PLUGIN)
  list(APPEND VELQUOR_PACKAGES kde)
endif()
if(VELQUOR_PIXBUF_LOADER)
  list(APPEND VELQUOR_PACKAGES pixbuf)
endif()
if(VELQUOR_QT_IMAGE_PLUGIN)
  list(APPEND VELQUOR_PACKAGES qtimage)
endif()
set(VELQUOR_PACKAGE_OF_velquor velquor)
set(VELQUOR_PACKAGE_OF_kde velquor-kde)
set(VELQUOR_PACKAGE_OF_pixbuf velquor-gdk-pixbuf)
set(VELQUOR_PACKAGE_OF_qtimage velquor-qt-image)
foreach(component IN LISTS VELQUOR_PACKAGES)
  set(package ${VELQUOR_PACKAGE_OF_${component}})
  install(FILES ${VELQUOR_DATA_DIR}/debian/${package}.copyright RENAME copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${VELQUOR_COMPRESSED_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquor)
set(CPACK_PACKAGE_VERSION ${VELQUOR_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Velquor developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package per component: velquor_<version>_<arch>.deb,
# velquor-kde_<version>_<arch>.deb, velquor-gdk-pixbuf_… and velquor-qt-image_….
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VELQUOR_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE velquor)
# No address of a person: the project's own name at GitHub's address for
# those who do not publish one, as the AppStream id names the project.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velquor developers <velquor@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Depends: worked out by dpkg-shlibdeps from the libraries each package's
# binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The copyright files name those libraries and their licences.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/LinkedLibraries.cmake)
set(CPACK_VELQUOR_LIBRARY_LICENCES ${VELQUOR_DATA_DIR}/debian/library-licences)
set(CPACK_VELQUOR_LIBRARY_ARCHITECTURE ${CMAKE_LIBRARY_ARCHITECTURE})

set(CPACK_DEBIAN_VELQUOR_PACKAGE_NAME velquor)
set(CPACK_DEBIAN_VELQUOR_DESCRIPTION
  "viewer for the preview picture inside CorelDRAW drawings
Velquor opens a CorelDRAW drawing (X7 or later, a ZIP archive), decodes the
picture the drawing carries of itself (PNG, JPEG or TIFF) and shows it, one
picture pixel per screen pixel, in a window of its own, on X11 and Wayland.
Without an argument it asks for the drawing in the desktop's file dialog.
Its thumbnailer lets file managers show each drawing's preview as its icon.")
# The file dialog: the desktop portal, or zenity where there is none.
set(CPACK_DEBIAN_VELQUOR_PACKAGE_RECOMMENDS "zenity, xdg-desktop-portal")
set(CPACK_DEBIAN_VELQUOR_PACKAGE_SUGGESTS "velquor-kde, velquor-gdk-pixbuf, velquor-qt-image")

set(CPACK_DEBIAN_KDE_PACKAGE_NAME velquor-kde)
set(CPACK_DEBIAN_KDE_PACKAGE_SECTION kde)
set(CPACK_DEBIAN_KDE_DESCRIPTION
  "CorelDRAW drawings' thumbnails in KDE's file managers
The plugin lets Dolphin and the other file managers of KDE show each
CorelDRAW drawing (X7 or later) with the preview picture it carries as its
thumbnail. Velquor's thumbnailer makes each thumbnail, in a process of
its own that is stopped after fifteen seconds.")
# The thumbnailer it runs, of the same version.
set(CPACK_COMPONENT_KDE_DEPENDS velquor)

set(CPACK_DEBIAN_PIXBUF_PACKAGE_NAME velquor-gdk-pixbuf)
set(CPACK_DEBIAN_PIXBUF_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PIXBUF_DESCRIPTION
  "CorelDRAW drawings' pictures in GNOME's image viewers
The gdk-pixbuf loader lets GNOME Files' quick look, Eye of GNOME, Ristretto
and every other program that opens images through gdk-pixbuf show the
picture a CorelDRAW drawing carries of itself. Velquor's thumbnailer decodes
it in a confined process of its own and hands back only its pixels.")
# The thumbnailer it runs and the MIME definition that names drawings by
# their content, of the same version.
set(CPACK_COMPONENT_PIXBUF_DEPENDS velquor)

set(CPACK_DEBIAN_QTIMAGE_PACKAGE_NAME velquor-qt-image)
set(CPACK_DEBIAN_QTIMAGE_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_QTIMAGE_DESCRIPTION
  "CorelDRAW drawings' pictures in Qt's image viewers
The Qt image plugin lets Gwenview and every other program that reads images
through Qt show the picture a CorelDRAW drawing carries of itself. Velquor's
thumbnailer decodes it in a confined process of its own and hands back only
its pixels.")
set(CPACK_COMPONENT_QTIMAGE_DEPENDS velquor)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

include(CPack)
