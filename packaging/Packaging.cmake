# Installation, the manual page, the shell completions and the Debian package.
#
# The manual page and the completions are generated at build time by corvane-docgen from the
# command table, flag sets and help texts the program itself uses, so they cannot drift.

include(GNUInstallDirs)

set(CORVANE_PACKAGE_MAINTAINER "corvane maintainers <maintainers@corvane.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The commit's date (UTC) orders package versions of different commits; the hash is the one
# --version prints.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
          git log -1 "--format=%cd%n%cd%n%cd" "--date=format-local:%Y%m%d%H%M%S"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE _commit_stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE _commit_rc)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
          git log -1 "--format=%cd" "--date=format-local:%a, %d %b %Y %H:%M:%S +0000"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE CORVANE_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_commit_rc EQUAL 0 AND _commit_stamp MATCHES "^([0-9]+)")
  set(CORVANE_COMMIT_STAMP "${CMAKE_MATCH_1}")
else()
  set(CORVANE_COMMIT_STAMP "0")
  set(CORVANE_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
string(REGEX REPLACE "^([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9]).*" "\\1-\\2-\\3"
       CORVANE_MAN_DATE "${CORVANE_COMMIT_STAMP}")
if(CORVANE_MAN_DATE STREQUAL "0")
  set(CORVANE_MAN_DATE "")
endif()
# A native Debian version: no release yet, so 0.0, then "~git", the commit time and the hash.
set(CORVANE_DEB_VERSION "0.0~git${CORVANE_COMMIT_STAMP}.${CORVANE_VERSION}")

add_executable(corvane-docgen ${CMAKE_SOURCE_DIR}/tools/docgen/docgen.cc)
target_compile_options(corvane-docgen PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane-docgen PRIVATE corvane_cli)

set(CORVANE_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CORVANE_DOCS_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${CORVANE_DOCS_DIR}/corvane.1 ${CORVANE_DOCS_DIR}/corvane.1.gz
         ${CORVANE_DOCS_DIR}/corvane.bash ${CORVANE_DOCS_DIR}/_corvane
         ${CORVANE_DOCS_DIR}/corvane.fish
  COMMAND corvane-docgen ${CORVANE_DOCS_DIR} "${CORVANE_MAN_DATE}"
  COMMAND gzip -9 -n -k -f ${CORVANE_DOCS_DIR}/corvane.1
  DEPENDS corvane-docgen
  COMMENT "Generating the manual page and shell completions"
  VERBATIM)
add_custom_command(
  OUTPUT ${CORVANE_DOCS_DIR}/changelog.gz
  COMMAND gzip -9 -n -k -f ${CORVANE_DOCS_DIR}/changelog
  DEPENDS ${CORVANE_DOCS_DIR}/changelog
  VERBATIM)
add_custom_target(corvane-docs ALL
  DEPENDS ${CORVANE_DOCS_DIR}/corvane.1.gz ${CORVANE_DOCS_DIR}/changelog.gz)

# Everything a user gets: the default component. The stand-in gateway is a separate
# component that a plain install leaves out.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CORVANE_DOCS_DIR}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CORVANE_DOCS_DIR}/corvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME corvane)
install(FILES ${CORVANE_DOCS_DIR}/_corvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CORVANE_DOCS_DIR}/corvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
              ${CORVANE_DOCS_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET corvane-devgateway)
  install(TARGETS corvane-devgateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT devgateway EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_VERSION "${CORVANE_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console client of a privacy-minded LLM gateway")
# The summary is the synopsis line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "corvane sets up access to the gateway, diagnoses the set-up, lists models with
their prices, chats once or interactively, and reads the account's balance and
usage. Requests can be sealed with HPKE to the gateway's key, pinned on first
use, and routed through Tor. A local sealing proxy serves OpenAI and Anthropic
SDKs and coding tools. Local state stays in private files.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tor, libsecret-tools")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# Checks of what is installed. The package is built from the release tree only.
find_program(CORVANE_BASH bash)
if(CORVANE_BASH)
  add_test(NAME packaging.man_page
           COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/man_page.sh
                   ${CORVANE_DOCS_DIR}/corvane.1 $<TARGET_FILE:corvane>)
  foreach(shell bash zsh fish)
    add_test(NAME packaging.completion_${shell}
             COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/completion.sh
                     ${shell} ${CORVANE_DOCS_DIR})
  endforeach()
  if(NOT CORVANE_SANITIZE)
    add_test(NAME packaging.install
             COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/install.sh
                     ${CMAKE_BINARY_DIR})
    add_test(NAME packaging.deb
             COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/deb.sh
                     ${CMAKE_BINARY_DIR} ${CORVANE_VERSION})
    set_tests_properties(packaging.deb PROPERTIES TIMEOUT 300)
    if(CORVANE_HARDENING)
      add_test(NAME packaging.hardening
               COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/hardening.sh
                       $<TARGET_FILE:corvane>)
    endif()
  endif()
endif()
