# Cross build for Windows x86-64 with the MinGW-w64 compiler that has POSIX
# threads (std::thread needs them). Executables are linked statically, so
# they start without any of the compiler's DLLs beside them; the tests run
# through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest (and test discovery) start the programs through Wine. WINE_LOADER
# names another loader where it is not in the usual place.
if(DEFINED ENV{WINE_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{WINE_LOADER})
else()
  find_program(WINE_LOADER NAMES wine64 wine
               PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT WINE_LOADER)
    find_program(WINE_LOADER NAMES wine64 wine)
  endif()
  if(WINE_LOADER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_LOADER})
  endif()
endif()
