# The Debian packages' version. They depend on the libraries of the Debian
# release they are built on (KDE Frameworks 5 or 6, and library packages
# whose names change with their ABI), so their version names that release:
# 0.1.0~deb12 on Debian 12, 0.1.0~deb13 on Debian 13; elsewhere, 0.1.0.
set(VELQUOR_PACKAGE_VERSION ${PROJECT_VERSION})
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
  if("ID=debian" IN_LIST os_release)
    list(FILTER os_release INCLUDE REGEX "^VERSION_ID=")
    string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" debian_release "${os_release}")
    if(debian_release MATCHES "^[0-9]+$")
      set(VELQUOR_PACKAGE_VERSION ${PROJECT_VERSION}~deb${debian_release})
    endif()
  endif()
endif()
