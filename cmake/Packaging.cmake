# What `cmake --install` puts beside the programs (their manual pages), the checks that
# keep those and the shell completions in step with the programs' help, and the Debian
# package that `cpack -G DEB` makes of it all. The programs' own install() rules, and those
# of the completions, are in their directories.
include(GNUInstallDirs)

# Manual pages: man(7) sources with the version filled in, compressed as Debian installs them.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(HUSHPOST_MAN_PAGES hushpost hushpost-devserver)
set(HUSHPOST_MAN_DIR ${PROJECT_BINARY_DIR}/doc)
set(HUSHPOST_MAN_FILES)
foreach(page IN LISTS HUSHPOST_MAN_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/doc/${page}.1.in ${HUSHPOST_MAN_DIR}/${page}.1 @ONLY)
  # -n keeps the name and time out of the archive, so the same page gives the same bytes.
  add_custom_command(
    OUTPUT ${HUSHPOST_MAN_DIR}/${page}.1.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -k -f ${page}.1
    DEPENDS ${HUSHPOST_MAN_DIR}/${page}.1
    WORKING_DIRECTORY ${HUSHPOST_MAN_DIR}
    VERBATIM)
  list(APPEND HUSHPOST_MAN_FILES ${HUSHPOST_MAN_DIR}/${page}.1.gz)
endforeach()
add_custom_target(hushpost_man_pages ALL DEPENDS ${HUSHPOST_MAN_FILES})
install(FILES ${HUSHPOST_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright file, changelog and threat model, where Debian keeps them: a package whose
# version has no Debian revision is native, and its changelog is changelog.gz.
set(HUSHPOST_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/hushpost)
add_custom_command(
  OUTPUT ${HUSHPOST_MAN_DIR}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/debian/changelog
          > ${HUSHPOST_MAN_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/debian/changelog
  VERBATIM)
add_custom_target(hushpost_package_docs ALL DEPENDS ${HUSHPOST_MAN_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/copyright ${HUSHPOST_MAN_DIR}/changelog.gz
              ${PROJECT_SOURCE_DIR}/doc/security.md
        DESTINATION ${HUSHPOST_PACKAGE_DOC_DIR})

# Every option that a program's help lists must be in its manual page (and, for hushpost,
# in the completion), with the defaults that the help shows; the pages must render
# without a warning and fit 80 columns; the completion must offer what it should.
foreach(page IN LISTS HUSHPOST_MAN_PAGES)
  set(completion)
  if(page STREQUAL "hushpost")
    set(completion ${HUSHPOST_BASH_COMPLETION})
  endif()
  hushpost_add_test(${page}_documentation LABEL unit
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/check_documentation.sh
            $<TARGET_FILE:${page}> ${HUSHPOST_MAN_DIR}/${page}.1 ${completion})
  # 77: man is not installed.
  hushpost_add_test(${page}_man_page_renders LABEL unit SKIP_RETURN_CODE 77
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/render_man_page.sh ${HUSHPOST_MAN_DIR}/${page}.1)
endforeach()
# 77: the shell (for bash, bash-completion, whose helpers the completion uses) is not
# installed.
hushpost_add_test(hushpost_completion LABEL unit SKIP_RETURN_CODE 77
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/check_completion.sh ${HUSHPOST_BASH_COMPLETION})
hushpost_add_test(hushpost_zsh_completion LABEL unit SKIP_RETURN_CODE 77
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/check_zsh_completion.sh ${HUSHPOST_ZSH_COMPLETION})
hushpost_add_test(hushpost_fish_completion LABEL unit SKIP_RETURN_CODE 77
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/check_fish_completion.sh
          ${HUSHPOST_FISH_COMPLETION})

# The Debian package: both programs, their pages and the completions, under /usr.
set(HUSHPOST_PACKAGE_MAINTAINER "hushpost developers <packages@hushpost.app>" CACHE STRING
    "Maintainer field of the Debian package: name <address>")
set(CPACK_PACKAGE_NAME hushpost)
set(CPACK_PACKAGE_VENDOR hushpost)
set(CPACK_PACKAGE_CONTACT "${HUSHPOST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of an end-to-end-encrypted file drop service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "hushpost upload sends a file to the service as a drop protected by a
password and prints its drop key; hushpost download fetches the drop with the
key and the password and saves the file. The file is compressed, and its name
and content are encrypted on the sending machine (Argon2id, AES-256-GCM): the
service never sees the password, the key, the file name or the content in
clear.

The package also holds hushpost-devserver, a local drop service for trying
hushpost on one machine and for tests.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://hushpost.app")
# The shared libraries that the programs link decide the dependencies, as dpkg-shlibdeps
# reads them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
