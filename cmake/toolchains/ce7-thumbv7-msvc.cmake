# The handset's own binaries: the servers compiled as the Visual C++ of the
# handset's generation sees them (Debian's clang in MSVC mode, _MSC_VER 1500,
# Thumb-2 for Windows CE 7 on ARM, no floating-point unit) and linked by
# lld-link into PE DLLs. For the servers-only project platform/ce7/ alone,
# which writes its own link rule.
#
# The system is Generic, not Windows, and the target is a flag rather than
# CMAKE_CXX_COMPILER_TARGET: CMake's Windows platform assumes a desktop SDK
# (kernel32 and the other default libraries, a C runtime chosen by
# -D_DLL/--dependent-lib, a resource compiler), none of which the handset
# has, and a clang it sees simulating MSVC gets its rules from that platform
# only. So CMake takes clang for the plain compiler it is, and every flag of
# the MSVC-mode compile is named here and in the project.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_LINKER lld-link)
# Nothing links without the project's own rule and import library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Visual C++ 2008 (the compiler of Platform Builder 7), no floating-point
# unit, and no search of a system's C headers: the project names the
# handset SDK's stand-in, and clang's own freestanding headers (stdarg.h,
# stddef.h) serve the rest.
set(CMAKE_CXX_FLAGS_INIT
    "--target=thumbv7-windows-msvc -fms-compatibility -fms-compatibility-version=15.00 -mfpu=none -nostdlibinc")
# lld-link's /machine and llvm-dlltool's -m for the import library.
set(QH_CE7_MACHINE arm)
set(QH_CE7_DLLTOOL_MACHINE arm)
