# Every third-party package the tree links, found once.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(gflags REQUIRED)
find_package(glog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(absl REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS context thread)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(zstd REQUIRED)
find_package(Snappy REQUIRED)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The demangler's buffer form comes from libiberty (a static archive only).
find_library(IBERTY_LIBRARY NAMES libiberty.a iberty REQUIRED)
# Stack walks: either libunwind flavour provides libunwind.h and the local cursor API.
find_path(LIBUNWIND_INCLUDE_DIR libunwind.h PATHS /usr/lib/llvm-14/include REQUIRED)
find_library(LIBUNWIND_LIBRARY NAMES unwind PATHS /usr/lib/llvm-14/lib REQUIRED)
# Both libunwind flavours also export the _Unwind_* entry points of the C++
# exception runtime. Listed first, they would take every throw away from
# libgcc_s (the nongnu one then needs a free descriptor to unwind, so the first
# throw after descriptors run out aborts). libgcc_s goes first, always loaded.
set(VESK_UNWIND_LIBRARIES "-Wl,--push-state,--no-as-needed" gcc_s "-Wl,--pop-state" ${LIBUNWIND_LIBRARY})
