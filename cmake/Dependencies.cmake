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
# cpp-httplib is compiled into our web library (src/web/CMakeLists.txt) from
# the source package of the installed libcpp-httplib-dev, which
# scripts/httplib-source.sh fetches once into a folder that every build folder
# of the checkout shares.
set(BINDLE_HTTPLIB_SOURCE ${PROJECT_SOURCE_DIR}/.cache/cpp-httplib CACHE PATH
  "Folder of cpp-httplib's split source (httplib.h, httplib.cc)")
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/httplib-source.sh ${BINDLE_HTTPLIB_SOURCE}
  RESULT_VARIABLE BINDLE_HTTPLIB_FETCHED)
if(NOT BINDLE_HTTPLIB_FETCHED EQUAL 0)
  message(FATAL_ERROR "cpp-httplib: no source in ${BINDLE_HTTPLIB_SOURCE}; "
    "the build compiles the HTTP library from Debian's source package and needs "
    "network access to deb.debian.org once to fetch it")
endif()
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
if(BINDLE_TESTS)
  find_package(GTest REQUIRED)
endif()
