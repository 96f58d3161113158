# The manual pages and the package's documents, made at build time: the
# refusal reasons in cuboide-check(1) are written from bmp/reasons.h by
# tools/reasons_list.cpp, so the page cannot name a reason the program does
# not give. Pages and changelog are compressed as man and Debian expect.

find_program(GZIP gzip REQUIRED)

add_executable(reasons_list tools/reasons_list.cpp)
target_include_directories(reasons_list PRIVATE ${src})
target_compile_options(reasons_list PRIVATE ${warnings})

set(manual_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
# How long a file's new timestamp is not trusted, in seconds to a tenth, for the pages.
math(EXPR racy_whole "${CUBOIDE_RACY_WINDOW_MS} / 1000")
math(EXPR racy_tenths "${CUBOIDE_RACY_WINDOW_MS} % 1000 / 100")
set(CUBOIDE_RACY_WINDOW_S ${racy_whole}.${racy_tenths})
configure_file(man/cuboide.1.in ${manual_dir}/cuboide.1 @ONLY)
configure_file(man/cuboide-check.1.in ${manual_dir}/cuboide-check.1.in @ONLY)
add_custom_command(OUTPUT ${manual_dir}/cuboide-check.1
  COMMAND reasons_list roff ${manual_dir}/cuboide-check.1.in ${manual_dir}/cuboide-check.1
  DEPENDS reasons_list ${manual_dir}/cuboide-check.1.in
  COMMENT "Writing cuboide-check(1) with the refusal reasons")

# gzip -n: no name or time inside, so the same page compresses the same.
set(documents)
foreach(page cuboide.1 cuboide-check.1)
  add_custom_command(OUTPUT ${manual_dir}/${page}.gz
    COMMAND ${GZIP} -9nc ${manual_dir}/${page} > ${manual_dir}/${page}.gz
    DEPENDS ${manual_dir}/${page})
  list(APPEND documents ${manual_dir}/${page}.gz)
endforeach()
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
  COMMAND ${GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
  DEPENDS packaging/changelog)
list(APPEND documents ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(manual ALL DEPENDS ${documents})
# Made with the commands they are for, so that a build of only those
# (run.sh's) holds the finished pages too, to read with man -l.
add_dependencies(cuboide manual)
add_dependencies(cuboide-check manual)

# Writes the reasons into docs/images.md in the source tree, after the list
# has changed; a test holds the committed text to the list.
add_custom_target(images-doc
  COMMAND reasons_list markdown ${CMAKE_CURRENT_SOURCE_DIR}/docs/images.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/images.md
  DEPENDS reasons_list)

install(FILES ${manual_dir}/cuboide.1.gz ${manual_dir}/cuboide-check.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The README for a person who has the program installed, not a clone: its
# picture beside it, no word of the build tree.
install(FILES docs/installed/README.md docs/cuboide.gif DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
