# Packages made with CPack from what cmake/Install.cmake installs: a Debian
# package on Linux, a zip of the programs and the README for Windows. Both
# carry the program's version (cmake/Version.cmake).
set(CPACK_PACKAGE_NAME ${KLM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${KLM_VERSION_TEXT})
set(CPACK_PACKAGE_VENDOR "KLM Camera Co., Ltd.")
set(CPACK_PACKAGE_CONTACT "KLM Camera support <support@klm-camera.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the KLM-TR4410C USB camera")
set(CPACK_PACKAGE_DESCRIPTION
"Finds the KLM-TR4410C cameras on the USB bus and writes the firmware it
carries into the one that still runs the old firmware, through the camera's
USB video-class extension unit.

The package holds the dialog klm-updater, the command-line tool klm-tool and
the udev rule that lets the user at the seat reach the camera without root.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  # The files at the top of the zip, without a folder around them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://klm-camera.example/")
  # The libraries the programs link (OpenSSL, Qt, the C++ runtime), as
  # dpkg-shlibdeps finds them; udev for the rule.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
