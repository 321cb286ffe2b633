# The second host test build: clang, 32-bit code, so that the target's 32-bit size arithmetic
# and the undefined behaviour only clang reports are checked on the host as well.
#   cmake -S . -B build/host32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-m32.cmake \
#         -DVARNU_LIBFDT_SOURCE=build/deps/src/libfdt
# The host's GoogleTest and libfdt are 64-bit only: they are compiled here from source (zlib,
# zstd and mini-gmp are, in every host build).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(VARNU_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source to build")
