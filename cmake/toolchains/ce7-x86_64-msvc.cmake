# The x86-64 twin of the handset's binaries (ce7-thumbv7-msvc.cmake, which
# says why the system is Generic and the target a flag): the same
# Visual C++-mode compile of the servers (Debian's clang in MSVC mode,
# _MSC_VER 1500) for x86_64-windows-msvc, linked by lld-link, so that the
# Windows client can load them under Wine. For the servers-only project
# platform/ce7/ alone.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_LINKER lld-link)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-windows-msvc -fms-compatibility -fms-compatibility-version=15.00 -nostdlibinc")
set(QH_CE7_MACHINE x64)
set(QH_CE7_DLLTOOL_MACHINE i386:x86-64)
