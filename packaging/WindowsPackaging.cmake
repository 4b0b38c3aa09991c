# The Windows package: one zip, corvane-VERSION-windows-x86_64.zip, holding corvane.exe, the
# README, the licence, the release notes and the manual as plain text (rendered from the same
# generated manual page by the build machine's groff). Included by Packaging.cmake in place
# of the Linux install rules and Debian package.

find_program(CORVANE_GROFF groff REQUIRED)
add_custom_command(
  OUTPUT ${CORVANE_DOCS_DIR}/corvane.txt
  COMMAND sh -c "LC_ALL=C.UTF-8 '${CORVANE_GROFF}' -man -Tutf8 -P-cbou '${CORVANE_DOCS_DIR}/corvane.1' > '${CORVANE_DOCS_DIR}/corvane.txt'"
  DEPENDS ${CORVANE_DOCS_DIR}/corvane.1
  COMMENT "Rendering the manual as text"
  VERBATIM)
add_custom_target(corvane-manual-text ALL DEPENDS ${CORVANE_DOCS_DIR}/corvane.txt)

install(TARGETS corvane RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
              ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CORVANE_DOCS_DIR}/corvane.txt
        DESTINATION .)
if(TARGET corvane-devgateway)
  install(TARGETS corvane-devgateway RUNTIME DESTINATION . COMPONENT devgateway EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_VERSION "${CORVANE_DEB_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "corvane-${CORVANE_DEB_VERSION}-windows-x86_64")
set(CPACK_GENERATOR ZIP)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};corvane;Unspecified;/")
include(CPack)

find_program(CORVANE_BASH bash)
if(CORVANE_BASH)
  add_test(NAME packaging.windows_zip
           COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/windows_zip.sh
                   ${CMAKE_BINARY_DIR} "corvane-${CORVANE_DEB_VERSION}-windows-x86_64")
endif()
