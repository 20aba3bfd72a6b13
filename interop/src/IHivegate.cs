// IHivegate, the registry and version interface of Hivegate, for managed
// callers: slots in order after IUnknown, every method [PreserveSig]. Output
// text goes to a StringBuilder of TextCapacity units; out-words the server
// may leave untouched are ref, so the caller's preset survives.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Handset.Interop
{
    public static class HivegateIds
    {
        public static readonly Guid CLSID_Hivegate = new Guid("020CF84D-5946-4C9B-A066-8C9EC348DEDD");
        public static readonly Guid IID_IHivegate = new Guid("BB2013C7-A917-4D43-B918-62CD659521EE");

        // The units an output text buffer must hold.
        public const int TextCapacity = 260;

        // Root-key indices.
        public const uint HKEY_CLASSES_ROOT = 0;
        public const uint HKEY_CURRENT_USER = 1;
        public const uint HKEY_LOCAL_MACHINE = 2;
        public const uint HKEY_USERS = 3;
    }

    [ComImport, Guid("BB2013C7-A917-4D43-B918-62CD659521EE"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
    public interface IHivegate
    {
        // E_FAIL until Initialize; then S_OK with the outcome in pResult.
        [PreserveSig] int RegistryGetDword(uint dwRootIndex, [MarshalAs(UnmanagedType.LPWStr)] string pszSubKey,
            [MarshalAs(UnmanagedType.LPWStr)] string pszValueName, ref uint pValue, ref uint pResult);
        [PreserveSig] int RegistrySetDword(uint dwRootIndex, [MarshalAs(UnmanagedType.LPWStr)] string pszSubKey,
            [MarshalAs(UnmanagedType.LPWStr)] string pszValueName, uint dwValue, ref uint pResult);
        [PreserveSig] int RegistryGetString(uint dwRootIndex, [MarshalAs(UnmanagedType.LPWStr)] string pszSubKey,
            [MarshalAs(UnmanagedType.LPWStr)] string pszValueName, [MarshalAs(UnmanagedType.LPWStr)] StringBuilder pszValue,
            ref uint pResult);
        [PreserveSig] int RegistrySetString(uint dwRootIndex, [MarshalAs(UnmanagedType.LPWStr)] string pszSubKey,
            [MarshalAs(UnmanagedType.LPWStr)] string pszValueName, [MarshalAs(UnmanagedType.LPWStr)] string pszValue,
            ref uint pResult);
        [PreserveSig] int Initialize(out int pCount);
        [PreserveSig] int Uninitialize(out int pCount);
        // S_OK always.
        [PreserveSig] int QueryDriverDword(out uint pValue);
        [PreserveSig] int GetVersionInfo([MarshalAs(UnmanagedType.LPWStr)] string pszSearchKey,
            [MarshalAs(UnmanagedType.LPWStr)] StringBuilder pszData, ref uint pResult);
        [PreserveSig] int IsAPNeedUpdate([MarshalAs(UnmanagedType.LPWStr)] string pszApp, ref uint pExist);
        [PreserveSig] int LaunchAP([MarshalAs(UnmanagedType.LPWStr)] string pszApp, ref uint pResult);
    }
}
