# The hardening flags the Linux programs add, each only where the compiler
# and the flags given (CXXFLAGS, the build type's) leave it unchosen: a
# packager's -D_FORTIFY_SOURCE=3 or -fstack-protector-all stands, and a
# compiler that turns a protection on by itself (Ubuntu's) is not told twice.
# Sets stack_protector, cf_protection and fortify_source, each a flag or empty.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(given_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")

# Whether `condition` holds for the preprocessor under the given flags.
function(given_flags_define result condition)
  unset(${result} CACHE)  # the flags or the build type may have changed
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${build_type}}")
  set(CMAKE_REQUIRED_QUIET ON)
  # The build type's flags are given above; the check's own configuration
  # adds none of its own.
  set(CMAKE_TRY_COMPILE_CONFIGURATION None)
  check_cxx_source_compiles("#if !(${condition})
#error no
#endif
int main() { return 0; }" ${result})
  cmake_pop_check_state()
endfunction()

set(stack_protector "")
given_flags_define(CPUMHZ_HAS_SSP "defined(__SSP__) || defined(__SSP_STRONG__) || defined(__SSP_ALL__) || defined(__SSP_EXPLICIT__)")
if(NOT CPUMHZ_HAS_SSP AND NOT given_flags MATCHES "-f(no-)?stack-protector")
  set(stack_protector -fstack-protector-strong)
endif()

set(cf_protection "")
given_flags_define(CPUMHZ_HAS_CET "defined(__CET__)")
if(NOT CPUMHZ_HAS_CET AND NOT given_flags MATCHES "-f(no-)?cf-protection")
  set(cf_protection -fcf-protection)
endif()

# Fortified functions need optimisation; without it glibc warns and ignores
# the level.
set(fortify_source "")
given_flags_define(CPUMHZ_FORTIFY_UNCHOSEN "defined(__OPTIMIZE__) && !defined(_FORTIFY_SOURCE)")
if(CPUMHZ_FORTIFY_UNCHOSEN AND NOT given_flags MATCHES "_FORTIFY_SOURCE")
  set(fortify_source -D_FORTIFY_SOURCE=2)
endif()
set(added ${stack_protector} ${cf_protection} ${fortify_source})
if(NOT added)
  set(added "none, the flags given choose")
endif()
message(STATUS "Hardening flags added: ${added}")
