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

# A prefix such as /opt/murvo puts the units where systemd never looks: say where they are and how
# to make them known. The paths are those of the prefix, as systemd will see them once a staged
# install (DESTDIR) is unpacked.
set(systemd_unit_folders /etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system
                         /usr/lib/systemd/system /lib/systemd/system)
cmake_path(NORMAL_PATH unit_destination OUTPUT_VARIABLE unit_folder)
string(REGEX REPLACE "/$" "" unit_folder "${unit_folder}")
# list(FIND): an install script runs without the project's policies, so IN_LIST is not there.
list(FIND systemd_unit_folders "${unit_folder}" read_by_systemd)
if(read_by_systemd EQUAL -1)
  set(linked "")
  foreach(template IN LISTS MURVO_UNIT_TEMPLATES)
    get_filename_component(unit "${template}" NAME_WLE)
    string(APPEND linked " ${unit_folder}/${unit}")
  endforeach()
  message(NOTICE "systemd units installed in ${unit_folder}, which systemd does not read; make them known with:\n"
                 "  systemctl link${linked}")
endif()
