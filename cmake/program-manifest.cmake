# The program folder's manifest, written as the install's last step from what this install put in
# the folder (CMAKE_INSTALL_MANIFEST_FILES), so that every file any rule installs there is named,
# never a list kept by hand. Included after every other install rule.
install(CODE "
  set(TRELON_MANIFEST_FOLDER \"${TRELON_INSTALL_PROGRAM_DIR}\")
  set(TRELON_MANIFEST_NAME \"${TRELON_PROGRAM_MANIFEST}\")
  set(TRELON_MANIFEST_VERSION \"${TRELON_VERSION}\")
  set(TRELON_MANIFEST_SCRATCH \"${CMAKE_BINARY_DIR}/packaging/manifest\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write-program-manifest.cmake)
