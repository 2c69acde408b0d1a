# A static x86-64 Linux program for any x86-64 Linux, against Debian's
# musl-dev.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(musl_root /)
set(musl_triplet x86_64-linux-musl)
set(musl_target_flags "")
set(compiler_rt_target x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
