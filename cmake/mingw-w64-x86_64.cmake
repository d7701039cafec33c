# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 GCC in its posix-thread
# variant (C++ threads, std::mutex and Asio need it). Libraries are looked up only in
# the MinGW sysroot and in EDGE_WINDEPS_PREFIX (the static OpenSSL, SQLite and RE2 that
# scripts/build-windows builds), and only as static archives.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(edge_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${edge_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${edge_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${edge_triple}-windres)
set(CMAKE_AR ${edge_triple}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${edge_triple}-ranlib CACHE FILEPATH "ranlib")

set(EDGE_WINDEPS_PREFIX "" CACHE PATH "static Windows builds of OpenSSL, SQLite and RE2")
set(CMAKE_FIND_ROOT_PATH /usr/${edge_triple} ${EDGE_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# OpenSSL is found through CMAKE_FIND_ROOT_PATH.
# libz.dll.a (the import library of zlib1.dll) also ends in .a: ask FindZLIB for the
# static archive so the program needs no zlib DLL.
set(ZLIB_USE_STATIC_LIBS ON)
