# Installation rules and the Debian package (CPack DEB) of kinolink.
# The package is built by scripts/package and checked by tests/package/check-package.

set(KL_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS kinolink RUNTIME DESTINATION bin)
# The stream program the service starts for each camera connection: not a
# command for users, so below libexec, where the service looks for it.
if(TARGET kinolink-stream)
  install(TARGETS kinolink-stream RUNTIME DESTINATION libexec/kinolink)
else()
  message(WARNING "no target kinolink-stream: the package would lack the stream program")
endif()

# Absolute destinations: these paths are fixed by Debian and systemd, not by the prefix.
# The unit in /usr/lib/systemd/system, where Debian 13 wants it (lintian's
# aliased-location) and Debian 12's systemd and lintian accept it too.
install(FILES ${KL_PKG_DIR}/kinolink.service DESTINATION /usr/lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KL_PKG_DIR}/kinolink.ini DESTINATION /etc
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# The system user kinolink of the stream program and its home, for systemd;
# the postinst creates both with adduser as well, and the postrm purges them.
install(FILES ${KL_PKG_DIR}/kinolink.sysusers DESTINATION /usr/lib/sysusers.d RENAME kinolink.conf
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KL_PKG_DIR}/kinolink.tmpfiles DESTINATION /usr/lib/tmpfiles.d RENAME kinolink.conf
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KL_PKG_DIR}/kinolink.desktop DESTINATION share/applications)
install(FILES ${KL_PKG_DIR}/kinolink.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${KL_PKG_DIR}/org.kinolink.settings.policy DESTINATION share/polkit-1/actions)
install(FILES ${KL_PKG_DIR}/copyright ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/kinolink)
# Two lintian warnings are intended; the file says why.
install(FILES ${KL_PKG_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME kinolink)

# The package is built for one Debian release, given by scripts/package as its
# number and codename (12 bookworm, 13 trixie): its version is the program's
# with Debian's mark of a build for that release, 0.1.0+deb12u1 and
# 0.1.0+deb13u1, so that the packages of two releases never share a file name,
# and an upgrade from 12 to 13 replaces 12's package with 13's. Without a
# release the version is the program's alone.
set(KL_VERSION 0.1.0)
set(KINOLINK_DEBIAN_RELEASE "" CACHE STRING "Debian release the package is built for: its number and codename, as \"13 trixie\"")
set(KL_DEB_VERSION ${KL_VERSION})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
set(KL_CHANGELOG ${KL_PKG_DIR}/changelog)
if(KINOLINK_DEBIAN_RELEASE)
  if(NOT KINOLINK_DEBIAN_RELEASE MATCHES "^([0-9]+) ([a-z]+)$")
    message(FATAL_ERROR "KINOLINK_DEBIAN_RELEASE is '${KINOLINK_DEBIAN_RELEASE}', not a number and a codename")
  endif()
  set(kl_number ${CMAKE_MATCH_1})
  set(kl_codename ${CMAKE_MATCH_2})
  set(KL_DEB_VERSION ${KL_VERSION}+deb${kl_number}u1)
  # The package's changelog starts with the build for the release, as the
  # changelog of a Debian package names its own version; it carries the
  # signature line of the program's latest entry one second later.
  file(READ ${KL_PKG_DIR}/changelog kl_changelog)
  if(NOT kl_changelog MATCHES "\n -- ([^\n]*>)  ([^\n]*)\n")
    message(FATAL_ERROR "packaging/changelog: no signature line")
  endif()
  set(kl_maintainer "${CMAKE_MATCH_1}")
  set(kl_date "${CMAKE_MATCH_2}")
  execute_process(COMMAND date -u -R -d "${kl_date} + 1 second" OUTPUT_VARIABLE kl_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(KL_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
  file(WRITE ${KL_CHANGELOG} "kinolink (${KL_DEB_VERSION}) ${kl_codename}; urgency=medium

  * Built for Debian ${kl_number} (${kl_codename}).

 -- ${kl_maintainer}  ${kl_date}

${kl_changelog}")
endif()

# Debian wants the changelog and the manual page compressed, without a time
# stamp; CMake makes them again when either changes.
execute_process(COMMAND gzip -9n -c ${KL_CHANGELOG} OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9n -c ${KL_PKG_DIR}/kinolink.1 OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/kinolink.1.gz
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KL_PKG_DIR}/changelog ${KL_PKG_DIR}/kinolink.1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/kinolink)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kinolink.1.gz DESTINATION share/man/man1)

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kinolink)
set(CPACK_PACKAGE_VERSION ${KL_DEB_VERSION})
# What "kinolink --version" prints: the package's own version.
target_compile_definitions(kl_shell PRIVATE KINOLINK_VERSION="${KL_DEB_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network IP camera as a local webcam")
set(CPACK_PACKAGE_DESCRIPTION "kinolink finds the RTSP stream of a network IP camera over ONVIF, creates
the v4l2loopback video device /dev/video10 and, while an application has it
open, decodes the camera stream into it with GStreamer.

The settings window (in Russian) is in the application menu as
\"Камера (kinolink)\"; it can try the camera before saving, and saving
there enables and restarts the service. The systemd unit kinolink.service is
installed but neither enabled nor started: save in the window, or run
\"systemctl enable --now kinolink\".

The v4l2loopback kernel module comes from v4l2loopback-dkms (recommended),
which needs the headers of the running kernel.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kinolink maintainers <maintainers@users.noreply.c-seed-adb23ee9.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The GStreamer plugins the stream program loads at run time (its libraries come
# from shlibdeps; H.264/H.265 decoders from libav), the module tools, the fonts
# of the window, pkexec for the desktop entry and adduser (with --comment) for
# the stream program's user in the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav, kmod, fonts-dejavu-core, libglfw3, libgl1, pkexec | policykit-1, adduser (>= 3.130)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS v4l2loopback-dkms)
# The maintainer scripts (mode 0755 in the tree) add and purge the launcher's
# user; they stop the service on removal, restart it on an upgrade only where
# it runs and take its enablement on purge. None of them enables or starts it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KL_PKG_DIR}/conffiles ${KL_PKG_DIR}/postinst ${KL_PKG_DIR}/prerm ${KL_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
