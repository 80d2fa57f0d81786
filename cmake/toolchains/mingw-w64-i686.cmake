# Cross-building for 32-bit Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-i686-posix) and running what was built under 32-bit Wine
# (wine32, of the i386 architecture). Programs written against the classic
# interface are often 32-bit, and the SetupAPI records have their 32-bit
# sizes only here. The rest is as for 64 bits (mingw-w64-x86_64.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZORBEL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORBEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORBEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORBEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZORBEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# ctest and add_test run the programs through Wine, which starts a 32-bit
# program in its 32-bit loader by itself. A kernel without 32-bit support
# cannot start that loader at all: the programs are built all the same, and
# their tests report themselves skipped with the reason
# (tests/windows/wine_cannot_run.sh).
find_program(ZORBEL_WINE NAMES wine)
if(ZORBEL_WINE)
  execute_process(COMMAND ${ZORBEL_WINE} --version RESULT_VARIABLE zorbel_wine_status OUTPUT_QUIET ERROR_QUIET)
  if(zorbel_wine_status EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORBEL_WINE})
  else()
    set(ZORBEL_WINE_CANNOT_RUN TRUE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine_cannot_run.sh)
  endif()
endif()
