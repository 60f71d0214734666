# Run by the install (see program-manifest.cmake): writes <folder>/<manifest> naming every file and
# link installed below the program folder, one relative path a line, after a header and the
# version. The update client refuses a folder without it or holding anything it does not name.
# The install's own list records paths without DESTDIR.
set(folder "${CMAKE_INSTALL_PREFIX}/${TRELON_MANIFEST_FOLDER}")
string(LENGTH "${folder}/" skip)
set(names "")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${installed}" "${folder}/" at)
  if(at EQUAL 0)
    string(SUBSTRING "${installed}" ${skip} -1 name)
    if(name MATCHES "\n")
      message(FATAL_ERROR "an installed name holds a line break: ${installed}")
    endif()
    if(NOT name STREQUAL TRELON_MANIFEST_NAME)
      list(APPEND names "${name}")
    endif()
  endif()
endforeach()
if(NOT names)
  message(FATAL_ERROR "nothing was installed in ${folder}")
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)
string(REPLACE ";" "\n" listed "${names}")
file(WRITE "${TRELON_MANIFEST_SCRATCH}/${TRELON_MANIFEST_NAME}"
     "trelon-acars program folder\nversion ${TRELON_MANIFEST_VERSION}\n${listed}\n")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TRELON_MANIFEST_FOLDER}" TYPE FILE
     FILES "${TRELON_MANIFEST_SCRATCH}/${TRELON_MANIFEST_NAME}")
