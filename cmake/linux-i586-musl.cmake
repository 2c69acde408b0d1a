# A static 32-bit Linux program for every x86 with a time-stamp counter, from
# the original Pentium: compiled for it, with no CET markers (endbr32 is no
# Pentium instruction). Debian's i386 musl-dev cannot be installed beside
# g++-multilib; cmake/musl-i386-sysroot unpacks it into build/musl-i386.
set(CMAKE_SYSTEM_PROCESSOR i586)
set(musl_root ${CMAKE_CURRENT_LIST_DIR}/../build/musl-i386)
set(musl_triplet i386-linux-musl)
set(musl_target_flags "-m32 -march=pentium -mtune=generic -fcf-protection=none")
set(compiler_rt_target i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
