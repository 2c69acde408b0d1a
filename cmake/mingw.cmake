# Cross-build for Windows with Debian's mingw-w64, shared by the two Windows
# toolchains, which set CMAKE_SYSTEM_PROCESSOR and mingw_triplet first. The
# -posix compilers are the ones whose C++ library has the threads GoogleTest
# needs. Programs are linked statically, so nothing but system DLLs is needed
# beside them, and CTest runs them under wine (wine64 for 64-bit programs,
# which Debian's wine starts by itself).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
