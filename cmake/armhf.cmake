# Cross build for the e-reader: ARMv7 hard-float Linux with Debian 12's cross
# toolchain and its armhf (multiarch) libraries. scripts/deps.sh --device
# installs both. Generators (protoc) stay the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(BINDLE_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BINDLE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BINDLE_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BINDLE_TRIPLE})

# armhf development files that cannot be installed beside their amd64 twins
# are unpacked here; its headers come before the host's.
set(BINDLE_ARMHF_OVERLAY /opt/bindle-armhf/usr)
include_directories(BEFORE SYSTEM ${BINDLE_ARMHF_OVERLAY}/include)

# Libraries, headers and package files only from the armhf side (plus the
# architecture-free files under /usr/share and /usr/include); programs from the host.
set(CMAKE_FIND_ROOT_PATH ${BINDLE_ARMHF_OVERLAY}/.. /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR}
  "${BINDLE_ARMHF_OVERLAY}/lib/${BINDLE_TRIPLE}/pkgconfig:/usr/lib/${BINDLE_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "host protoc")

# qemu runs the armhf test programs, for test discovery and for ctest.
find_program(BINDLE_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
# The armhf runtime that the package ships (libc6:armhf), not the cross
# toolchain's older copy under /usr/${BINDLE_TRIPLE}: mixing the two crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${BINDLE_QEMU_ARM})

# The daemon runs on the reader with the loader and libraries installed
# beside it, never the reader's own (older) ones.
set(BINDLE_DEVICE_LIBDIR /usr/local/bin/bindle-daemon/lib CACHE PATH
  "Folder of the daemon's own loader and libraries on the device")

# No build-tree search paths in the binaries: the shipped daemon must look
# only in its own folder, and the test programs find the armhf libraries in
# their standard places.
set(CMAKE_SKIP_BUILD_RPATH ON)

# 64-bit file offsets and directory cookies on the 32-bit target: without
# them readdir fails with EOVERFLOW on file systems with 64-bit cookies
# (seen under qemu-arm on a 64-bit host), and files past 2 GiB cannot be read.
# 64-bit time_t: with Debian 12's 32-bit default, localtime_r fails for any
# date after January 2038 and the pages would show such dates as nothing.
# glibc falls back to the 32-bit time calls on kernels without the 64-bit
# ones (before 5.1, as on every reader). No library the daemon calls takes or
# returns a time_t except cpp-httplib, which every build compiles from source
# into the web library, with these settings (src/web/CMakeLists.txt).
# CMakeLists.txt adds them to every target, also in a build folder
# configured before they were set here.
set(BINDLE_TARGET_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
