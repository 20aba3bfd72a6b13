// The COM bridge of the handset, as a managed application needs it: create an
// object from its class identifier through the platform's CoCreateInstance,
// which finds the server by its class key (ComClass), or load a given server
// library, ask its DllGetClassObject for the class factory and create the
// object from it (ComServer); either hands back the typed interface. Also the
// HRESULT values the servers and the platform return.
using System;
using System.Runtime.InteropServices;

namespace Handset.Interop
{
    public static class HResult
    {
        public const int S_OK = 0;
        public const int S_FALSE = 1;
        public const int E_NOTIMPL = unchecked((int)0x80004001);
        public const int E_NOINTERFACE = unchecked((int)0x80004002);
        public const int E_FAIL = unchecked((int)0x80004005);
        public const int E_INVALIDARG = unchecked((int)0x80070057);
        public const int E_OUTOFMEMORY = unchecked((int)0x8007000E);
        public const int CLASS_E_NOAGGREGATION = unchecked((int)0x80040110);
        public const int CLASS_E_CLASSNOTAVAILABLE = unchecked((int)0x80040111);
        public const int REGDB_E_CLASSNOTREG = unchecked((int)0x80040154);
    }

    [ComImport, Guid("00000001-0000-0000-C000-000000000046"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
    public interface IClassFactory
    {
        [PreserveSig] int CreateInstance(IntPtr pUnkOuter, ref Guid riid, out IntPtr ppvObject);
        [PreserveSig] int LockServer([MarshalAs(UnmanagedType.Bool)] bool fLock);
    }

    // Objects made as an application on the handset makes them: the
    // platform's CoCreateInstance reads the class key
    // (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32), loads the module it
    // names once and keeps it until FreeUnusedLibraries finds it unused. Off
    // the handset the platform is the stand-in, libceplatform (on the handset,
    // ole32.dll).
    public static class ComClass
    {
        const string Platform = "libceplatform.so";
        const int CLSCTX_INPROC_SERVER = 1;

        [DllImport(Platform)] static extern int CoCreateInstance(ref Guid rclsid, IntPtr pUnkOuter, int dwClsContext, ref Guid riid, out IntPtr ppv);
        [DllImport(Platform)] static extern void CoFreeUnusedLibraries();
        [DllImport(Platform)] static extern IntPtr ceplat_activation_error_text();
        [DllImport(Platform)] static extern int ceplat_class_can_unload_now(ref Guid clsid);

        // A new service object of the class as the interface T (whose Guid is
        // the interface identifier). A failure throws a COMException with the
        // platform's code (REGDB_E_CLASSNOTREG for a missing class key) and
        // its explanation. Release the object with Marshal.FinalReleaseComObject.
        public static T Create<T>(Guid clsid) where T : class
        {
            Guid iid = typeof(T).GUID;
            IntPtr pObject;
            int hr = CoCreateInstance(ref clsid, IntPtr.Zero, CLSCTX_INPROC_SERVER, ref iid, out pObject);
            if (hr != HResult.S_OK)
                throw new COMException(string.Format("CoCreateInstance of {{{0}}}: {1}", clsid.ToString().ToUpperInvariant(),
                    Marshal.PtrToStringAnsi(ceplat_activation_error_text())), hr);
            try { return (T)Marshal.GetObjectForIUnknown(pObject); }
            finally { Marshal.Release(pObject); }
        }

        // DllCanUnloadNow of the module the class's objects come from (S_OK
        // when none is loaded).
        public static int CanUnloadNow(Guid clsid) { return ceplat_class_can_unload_now(ref clsid); }

        // Unloads every module whose DllCanUnloadNow answers S_OK.
        public static void FreeUnusedLibraries() { CoFreeUnusedLibraries(); }
    }

    // One loaded server library and its four exports, for a caller that needs
    // a given file.
    public sealed class ComServer
    {
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        delegate int DllGetClassObjectFn(ref Guid rclsid, ref Guid riid, out IntPtr ppv);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        delegate int DllNoArgumentFn();

        [DllImport("libdl.so.2")] static extern IntPtr dlopen(string file, int mode);
        [DllImport("libdl.so.2")] static extern IntPtr dlsym(IntPtr module, string name);
        [DllImport("libdl.so.2")] static extern IntPtr dlerror();

        const int RTLD_NOW = 2;
        static readonly Guid IID_IClassFactory = new Guid("00000001-0000-0000-C000-000000000046");

        readonly DllGetClassObjectFn getClassObject;
        readonly DllNoArgumentFn canUnloadNow;
        readonly DllNoArgumentFn registerServer;
        readonly DllNoArgumentFn unregisterServer;

        public string Path { get; private set; }

        public ComServer(string path)
        {
            Path = path;
            IntPtr module = dlopen(path, RTLD_NOW);
            if (module == IntPtr.Zero)
                throw new DllNotFoundException(path + ": " + Marshal.PtrToStringAnsi(dlerror()));
            getClassObject = Export<DllGetClassObjectFn>(module, "DllGetClassObject");
            canUnloadNow = Export<DllNoArgumentFn>(module, "DllCanUnloadNow");
            registerServer = Export<DllNoArgumentFn>(module, "DllRegisterServer");
            unregisterServer = Export<DllNoArgumentFn>(module, "DllUnregisterServer");
        }

        static T Export<T>(IntPtr module, string name) where T : class
        {
            IntPtr p = dlsym(module, name);
            if (p == IntPtr.Zero) throw new EntryPointNotFoundException(name);
            return (T)(object)Marshal.GetDelegateForFunctionPointer(p, typeof(T));
        }

        public int DllGetClassObject(Guid clsid, Guid iid, out IntPtr ppv) { return getClassObject(ref clsid, ref iid, out ppv); }
        public int DllCanUnloadNow() { return canUnloadNow(); }
        public int DllRegisterServer() { return registerServer(); }
        public int DllUnregisterServer() { return unregisterServer(); }

        // The class factory as a typed interface; the caller releases it with
        // Marshal.ReleaseComObject.
        public IClassFactory GetClassFactory(Guid clsid)
        {
            IntPtr pFactory;
            int hr = DllGetClassObject(clsid, IID_IClassFactory, out pFactory);
            if (hr != HResult.S_OK) Marshal.ThrowExceptionForHR(hr);
            try { return (IClassFactory)Marshal.GetObjectForIUnknown(pFactory); }
            finally { Marshal.Release(pFactory); }
        }

        // A new service object as the interface T (whose Guid is the
        // interface identifier). Release it with Marshal.FinalReleaseComObject.
        public T Create<T>(Guid clsid) where T : class
        {
            IClassFactory factory = GetClassFactory(clsid);
            try
            {
                Guid iid = typeof(T).GUID;
                IntPtr pObject;
                int hr = factory.CreateInstance(IntPtr.Zero, ref iid, out pObject);
                if (hr != HResult.S_OK) Marshal.ThrowExceptionForHR(hr);
                try { return (T)Marshal.GetObjectForIUnknown(pObject); }
                finally { Marshal.Release(pObject); }
            }
            finally { Marshal.ReleaseComObject(factory); }
        }
    }
}
