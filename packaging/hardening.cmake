# Debian's usual hardening for every optimised build (Release,
# RelWithDebInfo, MinSizeRel), and so for the package: the flags a packager
# takes from dpkg-buildflags with every hardening feature asked for, and
# those of Debian's later releases that this dpkg does not give yet, where
# the compiler has them. Only the hardening flags are taken: the build type
# keeps its own optimisation and debug flags. Without dpkg-buildflags, the
# same list as Debian gives it. -DCUBOIDE_HARDENING=OFF builds without, as
# the benchmark's comparison does.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(CUBOIDE_HARDENING "Build optimised builds with Debian's hardening flags" ON)

set(hardening_types Release RelWithDebInfo MinSizeRel)
if(CUBOIDE_HARDENING AND CMAKE_BUILD_TYPE IN_LIST hardening_types)
  set(compile_flags)
  set(link_flags)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                      ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-Wl,")
          list(APPEND link_flags ${flag})
        elseif(flag MATCHES "^(-D_FORTIFY_SOURCE=|-fstack-|-fcf-|-Wformat|-Werror=format-)")
          list(APPEND compile_flags ${flag})
        endif()
      endforeach()
    endforeach()
  else()
    set(compile_flags -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
    set(link_flags -Wl,-z,relro -Wl,-z,now)
  endif()
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "has${flag}" has)
    check_cxx_compiler_flag(${flag} ${has})
    if(${has})
      list(APPEND compile_flags ${flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES compile_flags)
  list(REMOVE_DUPLICATES link_flags)
  # A compiler that defines a fortify level of its own (as Ubuntu's does)
  # would warn of it redefined.
  add_compile_options(-U_FORTIFY_SOURCE ${compile_flags})
  add_link_options(${link_flags})
  # Position-independent executables, with ASLR for the program's own code.
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  string(JOIN " " said ${compile_flags} ${link_flags})
  message(STATUS "Hardening: ${said}, PIE")
endif()
