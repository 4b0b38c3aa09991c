# Installation, the manual page, the shell completions and the Debian package.
#
# The manual page and the completions are generated at build time by corvane-docgen from the
# command table, flag sets and help texts the program itself uses, so they cannot drift.

include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)

# Build trees configured before the maintainer setting had a real default hold a placeholder.
if(CORVANE_PACKAGE_MAINTAINER STREQUAL "corvane maintainers <maintainers@corvane.example>")
  unset(CORVANE_PACKAGE_MAINTAINER CACHE)
endif()
# The Debian package's maintainer: who answers for the package built here. Its default is the
# builder's identity, as Debian's own tools take it: DEBFULLNAME and DEBEMAIL, else git's
# user.name and user.email. Set it to build the package in someone else's name (a release
# build, or a rebuild that checks a published package byte for byte).
if(NOT DEFINED CACHE{CORVANE_PACKAGE_MAINTAINER})
  set(_maintainer "")
  if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    set(_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    execute_process(COMMAND git config user.name WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git config user.email WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_git_name AND _git_email)
      set(_maintainer "${_git_name} <${_git_email}>")
    endif()
  endif()
  set(CORVANE_PACKAGE_MAINTAINER "${_maintainer}"
      CACHE STRING "Maintainer of the Debian package, as \"Full Name <address>\"")
endif()
if(NOT CORVANE_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+>$")
  message(WARNING "CORVANE_PACKAGE_MAINTAINER is \"${CORVANE_PACKAGE_MAINTAINER}\", not "
                  "\"Full Name <address>\": set it (or DEBFULLNAME and DEBEMAIL, or git's "
                  "user.name and user.email) before building the Debian package")
endif()

# The commit's date (UTC) orders package versions of different commits; the hash is the one
# --version prints. The same date, in seconds, is the time of every file in the package.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
          git log -1 "--format=%cd%n%ct" "--date=format-local:%Y%m%d%H%M%S"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE _commit_stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE _commit_rc)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
          git log -1 "--format=%cd" "--date=format-local:%a, %d %b %Y %H:%M:%S +0000"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE CORVANE_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_commit_rc EQUAL 0 AND _commit_stamp MATCHES "^([0-9]+)\n([0-9]+)")
  set(CORVANE_COMMIT_STAMP "${CMAKE_MATCH_1}")
  set(CORVANE_SOURCE_DATE_EPOCH "${CMAKE_MATCH_2}")
else()
  set(CORVANE_COMMIT_STAMP "0")
  set(CORVANE_SOURCE_DATE_EPOCH "0")
  set(CORVANE_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
string(REGEX REPLACE "^([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9]).*" "\\1-\\2-\\3"
       CORVANE_MAN_DATE "${CORVANE_COMMIT_STAMP}")
if(CORVANE_MAN_DATE STREQUAL "0")
  set(CORVANE_MAN_DATE "")
endif()
# A native Debian version: the newest release in CHANGELOG.md, then "+git", the commit time
# and the hash; before the first release 0.0 and "~git", which sorts below 0.0.
set(CORVANE_CHANGELOG ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_CHANGELOG})
corvane_latest_release(${CORVANE_CHANGELOG} _release)
if(_release)
  set(CORVANE_DEB_VERSION "${_release}+git${CORVANE_COMMIT_STAMP}.${CORVANE_VERSION}")
else()
  set(CORVANE_DEB_VERSION "0.0~git${CORVANE_COMMIT_STAMP}.${CORVANE_VERSION}")
endif()

# The macOS trees are cross-built: their programs cannot run here, corvane-docgen included.
# scripts/package-macos.sh makes the macOS tarball from the two trees' universal binary and the
# manual page and completions of this machine's own release tree; it reads the version here.
if(APPLE AND CMAKE_CROSSCOMPILING)
  file(WRITE ${CMAKE_BINARY_DIR}/package-version "${CORVANE_DEB_VERSION}\n")
  return()
endif()

add_executable(corvane-docgen ${CMAKE_SOURCE_DIR}/tools/docgen/docgen.cc)
target_compile_options(corvane-docgen PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane-docgen PRIVATE corvane_cli)

set(CORVANE_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
corvane_debian_changelog(${CORVANE_CHANGELOG} ${CORVANE_DOCS_DIR}/changelog corvane
  "${CORVANE_DEB_VERSION}" "${CORVANE_PACKAGE_MAINTAINER}" "${CORVANE_CHANGELOG_DATE}"
  "${CORVANE_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CORVANE_DOCS_DIR}/copyright @ONLY)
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

# The proxy as a launchd user agent (macOS). A copy for the install prefix configured now goes
# into the build tree on every system, where tests/launch_agent_test.cc reads it; macOS installs
# write their own at install time, below.
set(CORVANE_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/corvane")
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.corvane.proxy.plist.in
               ${CMAKE_BINARY_DIR}/packaging/com.corvane.proxy.plist @ONLY)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackaging.cmake)
  return()
endif()

# Everything a user gets: the default component. The stand-in gateway is a separate
# component that a plain install leaves out.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package, cmake --install --strip) also drops what strip keeps but a
# program does not need at run time: the compilers' version strings (.comment) and the
# unnamed notes (.note). Debian's own packaging strips the same.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(FILES ${CORVANE_DOCS_DIR}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CORVANE_DOCS_DIR}/corvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME corvane)
install(FILES ${CORVANE_DOCS_DIR}/_corvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CORVANE_DOCS_DIR}/corvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
              ${CORVANE_DOCS_DIR}/copyright ${CORVANE_DOCS_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installs TEMPLATE into PREFIX/DESTINATION at install time, with @CORVANE_INSTALLED_BINARY@
# replaced by the installed program's path: the prefix is known only then (cmake --install
# --prefix, or /usr in the package). Each install writes its own copy first (named after its
# destination), so that installs into different prefixes may run at once.
function(corvane_install_naming_binary template destination)
  get_filename_component(_name "${template}" NAME_WLE)
  install(CODE "
    set(CORVANE_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(CORVANE_INSTALLED_BINARY \"${CMAKE_INSTALL_BINDIR}/corvane\")
    endif()
    string(SHA1 _key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(_file \"${CMAKE_BINARY_DIR}/install-configured/\${_key}/${_name}\")
    configure_file(\"${template}\" \"\${_file}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
         TYPE FILE FILES \"\${_file}\")")
endfunction()

# The proxy as a systemd user service (macOS has launchd instead: below). User units are looked
# up in PREFIX/lib/systemd/user for /usr and /usr/local.
if(NOT APPLE)
  set(CORVANE_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
      CACHE STRING "Directory of systemd user units, relative to the install prefix")
  corvane_install_naming_binary(${CMAKE_CURRENT_LIST_DIR}/corvane-proxy.service.in
                                ${CORVANE_SYSTEMD_USER_UNIT_DIR})
endif()

# The launchd user agent, beside the other shared files. Each user copies it into
# ~/Library/LaunchAgents with the log paths written for their home (README).
if(APPLE)
  corvane_install_naming_binary(${CMAKE_CURRENT_LIST_DIR}/com.corvane.proxy.plist.in
                                ${CMAKE_INSTALL_DATADIR}/corvane)
endif()

# The full licence text for installs outside Debian; the package refers to Debian's copy in
# /usr/share/common-licenses from its copyright file instead, so it leaves this component out.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
# The lintian tags the package keeps on purpose, each with its reason: package only.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME corvane
        COMPONENT debian EXCLUDE_FROM_ALL)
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
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};corvane;Unspecified;/"
                                 "${CMAKE_BINARY_DIR};corvane;debian;/")
# Reproducible archives: every file and the archives themselves carry the commit's time
# (unless SOURCE_DATE_EPOCH is given), and CPack writes members in sorted order.
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake.in
               ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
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
    add_test(NAME packaging.systemd_unit
             COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/systemd_unit.sh
                     ${CMAKE_BINARY_DIR})
    if(CORVANE_HARDENING)
      add_test(NAME packaging.hardening
               COMMAND ${CORVANE_BASH} ${CMAKE_SOURCE_DIR}/tests/packaging/hardening.sh
                       $<TARGET_FILE:corvane>)
    endif()
  endif()
endif()
