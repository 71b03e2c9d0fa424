# What `cmake --install` puts in place, and the Debian package of it
# (scripts/package.sh): the host tools mkupfw, boardsim and upctl, each with
# a manual page made from its --help. upctl is the update program under
# that name (it picks its commands by the name it is started by); update
# itself is not installed on a host, where without UPDATE_BOARD it would act
# on the host's own devices and shell. Its manual page (its --help on a
# simulated board, and the table of result codes) is installed beside the
# others, in a component of its own that the package leaves out with update.
#
# Cross builds install nothing: their programs are for the camera.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
include(GNUInstallDirs)

set(update_manuals)
# update_manual(NAME TARGET PROGRAM SUMMARY [ENVIRONMENT TEXT] [BOARDSIM PATH]
# [SECTIONS PATH ARGUMENT] [DEPENDS TARGETS...]): NAME.1 from PROGRAM --help
# (the program TARGET builds; on a new simulated board that BOARDSIM makes)
# and the manual-page text that SECTIONS prints, made with everything else.
function(update_manual name target program summary)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "ENVIRONMENT;BOARDSIM" "SECTIONS;DEPENDS")
  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  list(LENGTH arg_SECTIONS sections)
  set(sections_program "")
  set(sections_argument "")
  if(sections EQUAL 2)
    list(GET arg_SECTIONS 0 sections_program)
    list(GET arg_SECTIONS 1 sections_argument)
  endif()
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DNAME=${name} -DSUMMARY=${summary}
            -DVERSION=${PROJECT_VERSION} -DOUT=${page} -DENVIRONMENT=${arg_ENVIRONMENT}
            -DBOARDSIM=${arg_BOARDSIM} -DSECTIONS=${sections_program}
            -DSECTIONS_ARGUMENT=${sections_argument}
            "-DSEE_ALSO=update(1), mkupfw(1), boardsim(1), upctl(1)"
            -P ${PROJECT_SOURCE_DIR}/cmake/HelpToManual.cmake
    DEPENDS ${target} ${arg_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/HelpToManual.cmake
    COMMENT "Manual page ${name}(1) from ${name} --help"
    VERBATIM)
  set(update_manuals ${update_manuals} ${page} PARENT_SCOPE)
endfunction()

update_manual(mkupfw mkupfw $<TARGET_FILE:mkupfw>
              "pack upgrade images for the camera's update tool")
install(TARGETS mkupfw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET boardsim)
  update_manual(boardsim boardsim $<TARGET_FILE:boardsim>
                "make, inspect, boot and break simulated camera boards")
  install(TARGETS boardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(UPDATE_WITH_SIM)
  # Through the link that update's build makes beside it: main() knows upctl
  # by the name it is started by.
  update_manual(upctl update $<TARGET_FILE_DIR:update>/upctl
                "check an upgrade before it runs, show the boot state and the install journal"
                ENVIRONMENT "UPDATE_BOARD=DIR: run on the simulated board in DIR (made with boardsim create) instead of the camera's own devices.")
  install(PROGRAMS $<TARGET_FILE:update> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME upctl)
endif()
add_custom_target(manuals ALL DEPENDS ${update_manuals})
install(FILES ${update_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# update's own page: its options as it lists them on a simulated board, and
# its result codes from common/result_codes.h.
if(UPDATE_WITH_SIM AND TARGET boardsim AND TARGET result-codes)
  set(update_manuals)
  update_manual(update update $<TARGET_FILE:update>
                "install upgrade images on the camera and set its boot configuration"
                ENVIRONMENT "UPDATE_BOARD=DIR: run on the simulated board in DIR (made with boardsim create) instead of the camera's own devices (a host build runs only on one)."
                BOARDSIM $<TARGET_FILE:boardsim>
                SECTIONS $<TARGET_FILE:result-codes> --roff
                DEPENDS boardsim result-codes)
  add_custom_target(update_manual ALL DEPENDS ${update_manuals})
  install(FILES ${update_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT camera)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME update-host-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host tools of the camera's firmware upgrade: image packer, simulated board, operator companion")
set(CPACK_PACKAGE_DESCRIPTION
    "mkupfw packs upgrade images, boardsim makes simulated camera boards to rehearse upgrades and faults on, and upctl checks an upgrade before it runs and shows a board's boot state and install journal (on a simulated board with UPDATE_BOARD=DIR).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Camera firmware engineering <firmware@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# boardsim payload --ubi builds UBI images with mkfs.ubifs and ubinize.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS mtd-utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The package holds the host tools only: not the camera's component (the
# manual page of update, which the package leaves out).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
