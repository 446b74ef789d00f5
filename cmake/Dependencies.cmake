# Every library comes from Debian 12's packages; scripts/deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
if(BINDLE_DEVICE_CURL)
  # The e-reader build (and the bench's native twin of it) links the static
  # HTTPS-only libcurl that scripts/build-device-curl.sh makes from Debian's
  # curl source, so that the install archive carries none of the libraries
  # Debian's libcurl4 pulls in.
  if(NOT EXISTS ${BINDLE_DEVICE_CURL}/lib/libcurl.a)
    message(FATAL_ERROR "BINDLE_DEVICE_CURL: no ${BINDLE_DEVICE_CURL}/lib/libcurl.a; "
      "scripts/build-device-curl.sh builds it")
  endif()
  find_package(ZLIB REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION ${BINDLE_DEVICE_CURL}/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${BINDLE_DEVICE_CURL}/include
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
else()
  find_package(CURL REQUIRED)
endif()
if(BINDLE_DEVICE_HTTPLIB)
  # The e-reader build compiles with a 64-bit time_t, which Debian's armhf
  # libcpp-httplib was not built with: it links the same library built with
  # our settings by scripts/build-device-httplib.sh, under the same name.
  if(NOT EXISTS ${BINDLE_DEVICE_HTTPLIB}/lib/libcpp-httplib.a)
    message(FATAL_ERROR "BINDLE_DEVICE_HTTPLIB: no ${BINDLE_DEVICE_HTTPLIB}/lib/libcpp-httplib.a; "
      "scripts/build-device-httplib.sh builds it")
  endif()
  pkg_check_modules(HTTPLIB_NEEDS REQUIRED IMPORTED_TARGET zlib libbrotlienc libbrotlidec)
  add_library(PkgConfig::HTTPLIB STATIC IMPORTED)
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    IMPORTED_LOCATION ${BINDLE_DEVICE_HTTPLIB}/lib/libcpp-httplib.a
    INTERFACE_INCLUDE_DIRECTORIES ${BINDLE_DEVICE_HTTPLIB}/include
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT;CPPHTTPLIB_BROTLI_SUPPORT"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::HTTPLIB_NEEDS;Threads::Threads")
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
if(BINDLE_TESTS)
  find_package(GTest REQUIRED)
endif()
