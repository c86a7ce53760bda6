# Writes the systemd units at install time (cmake --install), so that they name the programs where
# this installation puts them: `cmake --install build --prefix P` gives ExecStart=P/bin/..., whatever
# prefix the build was configured with. DESTDIR (a package's staging root) decides where the files
# go, never what they name.
#
# Set by the install(CODE) that precedes this script: MURVO_UNIT_TEMPLATES (the .service.in files),
# MURVO_UNIT_BUILD_DIR (where to write them first), MURVO_UNIT_DESTINATION, MURVO_INSTALL_BINDIR,
# MURVO_INSTALL_DOCDIR (each relative to the prefix or absolute) and MURVO_STATE_DIR.

function(murvo_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The names the templates use, as GNUInstallDirs would give them for this prefix.
murvo_install_path(CMAKE_INSTALL_FULL_BINDIR "${MURVO_INSTALL_BINDIR}")
murvo_install_path(CMAKE_INSTALL_FULL_DOCDIR "${MURVO_INSTALL_DOCDIR}")
murvo_install_path(unit_destination "${MURVO_UNIT_DESTINATION}")

foreach(template IN LISTS MURVO_UNIT_TEMPLATES)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${MURVO_UNIT_BUILD_DIR}/${unit}" @ONLY)
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  file(INSTALL "${MURVO_UNIT_BUILD_DIR}/${unit}" DESTINATION "${unit_destination}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
