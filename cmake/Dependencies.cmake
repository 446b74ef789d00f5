# Every library comes from Debian 12's packages; scripts/deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The e-reader's library set (BINDLE_DEVICE_LIBS): everything but the C
# library linked statically, from the static archives of Debian's -dev
# packages where they ship one, so that the daemon carries only the code it
# calls (sections per function, collected at the link; CMakeLists.txt). The
# host and test builds keep Debian's shared libraries.
if(BINDLE_DEVICE_LIBS)
  set(Protobuf_USE_STATIC_LIBS ON)
  set(bindle_shared_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_STATIC_LIBRARY_SUFFIX})
endif()
find_package(Protobuf REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
if(BINDLE_DEVICE_LIBS)
  # The static SQLite that scripts/build-device-sqlite3.sh makes from
  # Debian's source with Debian's options, a section per function, so that
  # the link lays out the functions the daemon runs together (CMakeLists.txt).
  add_library(SQLite::SQLite3 STATIC IMPORTED)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${BINDLE_DEVICE_LIBS}/sqlite3/prefix/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${BINDLE_DEVICE_LIBS}/sqlite3/prefix/include)
else()
  find_package(SQLite3 REQUIRED)
endif()
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
# libfmt-dev ships no static archive: the device build compiles fmt in
# from its headers.
add_library(bindle_fmt INTERFACE)
if(BINDLE_DEVICE_LIBS)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${bindle_shared_suffixes})
  target_link_libraries(bindle_fmt INTERFACE fmt::fmt-header-only)
  # What the static SQLite and ctemplate need of the C library.
  set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS} Threads::Threads)
  set_property(TARGET PkgConfig::CTEMPLATE APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  # A folder configured earlier without the set keeps the shared libraries'
  # paths in its cache, and the finds above quietly take them again.
  foreach(library "${Protobuf_LITE_LIBRARY_RELEASE}" "${pkgcfg_lib_CTEMPLATE_ctemplate}")
    if(NOT library MATCHES "\\.a$")
      message(FATAL_ERROR "BINDLE_DEVICE_LIBS: '${library}' is no static archive; this build folder's cache "
        "comes from a configuration with shared libraries: remove its CMakeCache.txt")
    endif()
  endforeach()
  foreach(lib curl ldns sqlite3)
    if(NOT EXISTS ${BINDLE_DEVICE_LIBS}/${lib}/prefix/lib/lib${lib}.a)
      message(FATAL_ERROR "BINDLE_DEVICE_LIBS: no ${BINDLE_DEVICE_LIBS}/${lib}/prefix/lib/lib${lib}.a; "
        "scripts/build-device-${lib}.sh builds it")
    endif()
  endforeach()
else()
  target_link_libraries(bindle_fmt INTERFACE fmt::fmt)
endif()
find_package(OpenSSL REQUIRED)
if(BINDLE_DEVICE_LIBS)
  # The static HTTPS-only libcurl that scripts/build-device-curl.sh makes from
  # Debian's curl source, on Debian's static mbedTLS: the install archive
  # carries none of the libraries Debian's libcurl4 pulls in, nor OpenSSL.
  find_library(BINDLE_MBEDTLS NAMES libmbedtls.a REQUIRED)
  find_library(BINDLE_MBEDX509 NAMES libmbedx509.a REQUIRED)
  find_library(BINDLE_MBEDCRYPTO NAMES libmbedcrypto.a REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION ${BINDLE_DEVICE_LIBS}/curl/prefix/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${BINDLE_DEVICE_LIBS}/curl/prefix/include
    INTERFACE_LINK_LIBRARIES "${BINDLE_MBEDTLS};${BINDLE_MBEDX509};${BINDLE_MBEDCRYPTO};Threads::Threads")
else()
  find_package(CURL REQUIRED)
endif()
# cpp-httplib is compiled into our web library (src/web/CMakeLists.txt) and
# the test stand-in from the copy in third_party/, whose README names its
# version and origin. A plain variable, so that it also wins over the cache
# entry of a build folder configured when the source was fetched.
set(BINDLE_HTTPLIB_SOURCE ${PROJECT_SOURCE_DIR}/third_party/cpp-httplib)
if(BINDLE_DEVICE_LIBS)
  # The static libldns without OpenSSL that scripts/build-device-ldns.sh
  # makes from Debian's ldns source: the daemon only builds and parses
  # mDNS packets, and checks no DNSSEC signature.
  add_library(PkgConfig::LDNS STATIC IMPORTED)
  set_target_properties(PkgConfig::LDNS PROPERTIES
    IMPORTED_LOCATION ${BINDLE_DEVICE_LIBS}/ldns/prefix/lib/libldns.a
    INTERFACE_INCLUDE_DIRECTORIES ${BINDLE_DEVICE_LIBS}/ldns/prefix/include)
  # Ahead of any other ldns headers (an older armhf overlay holds Debian's,
  # configured with OpenSSL), which directory-wide include paths would put first.
  include_directories(BEFORE SYSTEM ${BINDLE_DEVICE_LIBS}/ldns/prefix/include)
else()
  pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
endif()
if(BINDLE_TESTS)
  find_package(GTest REQUIRED)
endif()
