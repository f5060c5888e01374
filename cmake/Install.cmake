# What `cmake --install` puts in place.
#
# Linux: the programs under bin, the udev rule, the manual pages, bash
# completion, the dialog's desktop entry, icon and AppStream metainfo, and the
# documents, and the marker that tells the programs that they are installed:
# they then find setting.ini and extension/ in <sysconfdir>/klm-tr4410c
# (platform/install_layout.h).
#
# Windows: the two programs and the README side by side in one folder, where
# the programs keep finding their settings beside themselves.
set(KLM_APP_ID "example.klmcamera.KlmUpdater")
set(KLM_PACKAGE_NAME "klm-tr4410c")
set(klm_pkg ${CMAKE_SOURCE_DIR}/packaging)

if(WIN32)
  foreach(program klm-tool klm-updater)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION .)
    endif()
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  return()
endif()

foreach(program klm-tool klm-updater)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The marker that makes the programs use the installed layout.
install(FILES ${klm_pkg}/installed DESTINATION ${CMAKE_INSTALL_DATADIR}/${KLM_PACKAGE_NAME})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # udev reads /usr/lib/udev/rules.d (and /etc); other prefixes get the file
  # for reference (README: Permissions and the udev rule).
  install(FILES ${CMAKE_SOURCE_DIR}/platform/linux/udev/70-klm-tr4410c.rules DESTINATION lib/udev/rules.d)
endif()

# Manual pages, compressed as distributions ship them.
find_program(KLM_GZIP gzip)
set(klm_man_pages klm-tool.1)
if(TARGET klm-updater)
  list(APPEND klm_man_pages klm-updater.1)
endif()
foreach(page IN LISTS klm_man_pages)
  if(KLM_GZIP)
    # -n: no name or time in the header, so that the package is reproducible.
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${KLM_GZIP} -9nc ${klm_pkg}/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
      DEPENDS ${klm_pkg}/${page}
      COMMENT "Compressing the manual page ${page}")
    list(APPEND klm_man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
  else()
    list(APPEND klm_man_outputs ${klm_pkg}/${page})
  endif()
endforeach()
add_custom_target(klm_man ALL DEPENDS ${klm_man_outputs})
install(FILES ${klm_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${klm_pkg}/klm-tool.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME klm-tool)

if(TARGET klm-updater)
  install(FILES ${klm_pkg}/${KLM_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${klm_pkg}/klm-updater.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${KLM_APP_ID}.svg)
  # The release entry carries the program's version (and the date it was
  # configured, or SOURCE_DATE_EPOCH's).
  string(TIMESTAMP KLM_RELEASE_DATE "%Y-%m-%d" UTC)
  configure_file(${klm_pkg}/${KLM_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${KLM_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${KLM_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# Documents: /usr/share/doc/<package> as Debian wants it.
set(klm_docdir ${CMAKE_INSTALL_DATADIR}/doc/${KLM_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${klm_pkg}/copyright ${klm_pkg}/setting.ini.example
  DESTINATION ${klm_docdir})
# The changelog names the version being built (a date from SOURCE_DATE_EPOCH
# when it is set, for a reproducible package).
string(TIMESTAMP KLM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${klm_pkg}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
if(KLM_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND ${KLM_GZIP} -9nc ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog
    COMMENT "Compressing the changelog")
  add_custom_target(klm_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${klm_docdir})
else()
  install(FILES ${CMAKE_BINARY_DIR}/changelog DESTINATION ${klm_docdir})
endif()
