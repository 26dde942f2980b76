# Debian's hardening flags for every target of ours, from dpkg-buildflags:
# stack protector, _FORTIFY_SOURCE, format checks, and RELRO with BIND_NOW at
# link time (executables are PIE by the compiler's default, and Qt asks for
# position-independent code). The build type keeps choosing -O and -g.
# Sanitizer and fuzzing builds go without: the sanitizers bring their own checks.
option(TESSARO_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(TESSARO_HARDENING AND DPKG_BUILDFLAGS AND NOT TESSARO_SANITIZE AND NOT TESSARO_FUZZ)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        # The source folder stays in the debug information and file names:
        # the tests find their data through it.
        execute_process(COMMAND ${CMAKE_COMMAND} -E env
                "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                ${DPKG_BUILDFLAGS} --get ${kind}
            OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(value UNIX_COMMAND "${value}")
        list(FILTER value EXCLUDE REGEX "^-(g|O)")
        set(TESSARO_HARDENING_${kind} ${value})
    endforeach()
    target_compile_options(tessaro_options INTERFACE ${TESSARO_HARDENING_CPPFLAGS} ${TESSARO_HARDENING_CXXFLAGS})
    target_link_options(tessaro_options INTERFACE ${TESSARO_HARDENING_LDFLAGS})
    message(STATUS "Hardening flags: ${TESSARO_HARDENING_CPPFLAGS} ${TESSARO_HARDENING_CXXFLAGS} ${TESSARO_HARDENING_LDFLAGS}")
endif()
