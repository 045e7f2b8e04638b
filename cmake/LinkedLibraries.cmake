# Run by cpack on the staged packages (CPACK_PRE_BUILD_SCRIPTS): in each
# package's copyright file, the line "@LINKED_LIBRARIES@" becomes the list
# of the library packages that package's binaries link on the release it is
# built on (libzip4 or libzip5, KDE Frameworks 5 or 6), each with its licence
# from data/debian/library-licences: the same packages dpkg-shlibdeps then
# puts in Depends.

file(STRINGS "${CPACK_VELQUOR_LIBRARY_LICENCES}" table REGEX "^[^#]")
set(licences)
foreach(row IN LISTS table)
  string(REGEX MATCH "^([^\t]+)\t(.+)$" matched "${row}")
  set(licence_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(staged "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${staged}/*")
  set(sonames)
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND objdump -p "${file}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "NEEDED +[^\n ]+" needed "${dynamic}")
    foreach(entry IN LISTS needed)
      string(REGEX REPLACE "^NEEDED +" "" soname "${entry}")
      list(APPEND sonames "*/${CPACK_VELQUOR_LIBRARY_ARCHITECTURE}/${soname}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES sonames)

  set(packages)
  if(sonames)
    execute_process(COMMAND dpkg-query --search ${sonames} OUTPUT_VARIABLE owners COMMAND_ERROR_IS_FATAL ANY)
    # "libxcb-shm0:amd64: /usr/lib/x86_64-linux-gnu/libxcb-shm.so.0"
    string(REGEX MATCHALL "(^|\n)[^:,\n]+" names "${owners}")
    foreach(name IN LISTS names)
      string(STRIP "${name}" name)
      list(APPEND packages "${name}")
    endforeach()
    list(REMOVE_DUPLICATES packages)
    list(SORT packages)
  endif()

  set(lines)
  foreach(package IN LISTS packages)
    if(NOT DEFINED licence_${package})
      message(FATAL_ERROR "The ${component} package links ${package}, whose licence "
                          "data/debian/library-licences does not give")
    endif()
    string(APPEND lines "  ${package} ${licence_${package}}\n")
  endforeach()

  file(GLOB copyrights "${staged}/*/share/doc/*/copyright")
  foreach(copyright IN LISTS copyrights)
    file(READ "${copyright}" text)
    string(REPLACE " @LINKED_LIBRARIES@\n" "${lines}" text "${text}")
    file(WRITE "${copyright}" "${text}")
  endforeach()
endforeach()
