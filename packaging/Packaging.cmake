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
install(FILES ${KL_PKG_DIR}/kinolink.service DESTINATION /lib/systemd/system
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

# Debian wants the changelog and the manual page compressed, without a time stamp.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(src changelog kinolink.1)
  execute_process(COMMAND gzip -9n -c ${KL_PKG_DIR}/${src}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${src}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/kinolink)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kinolink.1.gz DESTINATION share/man/man1)

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kinolink)
set(CPACK_PACKAGE_VERSION 0.1.0)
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
# user; none of them enables or starts the service.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KL_PKG_DIR}/conffiles ${KL_PKG_DIR}/postinst ${KL_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
