# Static Linux programs linked against musl, shared by the two musl
# toolchains, which set CMAKE_SYSTEM_PROCESSOR, musl_root (where musl's
# usr/lib and usr/include are), musl_triplet, musl_target_flags and
# compiler_rt_target first.
#
# The system's gcc compiles against musl's headers and gcc's own (cpuid.h,
# the intrinsics) and no C++ library's: the program uses none, and
# libstdc++'s headers are written for glibc. The link takes musl's start-up
# for a static PIE, its libc.a, and the runtime support the compiler may call
# (64-bit division on i386) from compiler-rt's builtins, hand-written for any
# x86, in place of gcc's libgcc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CPUMHZ_STATIC ON)

execute_process(COMMAND gcc -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND clang -print-libgcc-file-name --rtlib=compiler-rt --target=${compiler_rt_target}
  OUTPUT_VARIABLE compiler_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
set(musl_lib ${musl_root}/usr/lib/${musl_triplet})
foreach(file ${musl_lib}/libc.a ${musl_root}/usr/include/${musl_triplet}/stdio.h ${compiler_rt})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "musl toolchain: ${file} is missing (see the README's Targets)")
  endif()
endforeach()

set(flags "${musl_target_flags} -fPIE -nostdinc -isystem ${gcc_include} -isystem ${musl_root}/usr/include/${musl_triplet}")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags} -nostdinc++")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib -static-pie ${musl_lib}/rcrt1.o ${musl_lib}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${musl_lib}/libc.a ${compiler_rt} ${musl_lib}/crtn.o")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${musl_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
