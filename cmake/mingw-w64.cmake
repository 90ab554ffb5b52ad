# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The posix
# thread model is the one whose libstdc++ has std::thread and std::mutex.
# ZEVRIN_WINDOWS_DEPS names the prefix scripts/windows-deps fills; nothing
# from the build machine's /usr/include or /usr/lib may reach the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# A static libcrypto needs these system libraries after it on every link
# line, configure checks' test programs included (libssh's checks link
# libcrypto alone and would otherwise miss functions it has).
set(zevrin_windows_libs "-lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32 -lws2_32 -lcrypt32 -lbcrypt -liphlpapi")
# A cache entry made here, before CMake's Windows platform files run, is
# the one they keep.
set(CMAKE_C_STANDARD_LIBRARIES "${zevrin_windows_libs}" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${zevrin_windows_libs}" CACHE STRING "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEVRIN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(ZEVRIN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZEVRIN_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${ZEVRIN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
