// The simulated handset's C API and the platform stand-in's debug sink and
// verifier, for managed programs that run the servers off the handset. Built
// as Handset.Simulation.dll; not part of what a handset application ships.
// The declarations of both C APIs live here only: the sample and the test
// fixture (Handset.Testing.dll) call them through this file.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Handset.Interop.Simulation
{
    public static class SimulatedHandset
    {
        const string Lib = "libhandset.so";

        // Every code the C API returns (handset.h).
        public const uint OK = 0;
        public const uint ERR_NOT_FOUND = 2;
        public const uint ERR_ACCESS_DENIED = 5;
        public const uint ERR_BAD_ROOT = 6;
        public const uint ERR_NOT_ENOUGH_MEMORY = 8;
        public const uint ERR_NOT_READY = 21;
        public const uint ERR_FAILURE = 31;
        public const uint ERR_INVALID_PARAMETER = 87;
        public const uint ERR_INSUFFICIENT_BUFFER = 122;
        public const uint ERR_BUSY = 170;
        public const uint ERR_ALREADY_EXISTS = 183;
        public const uint ERR_TYPE_MISMATCH = 1629;

        [DllImport(Lib)] static extern uint handset_start(string profilePath, StringBuilder error, UIntPtr errorSize);
        [DllImport(Lib)] public static extern void handset_stop();
        [DllImport(Lib)] public static extern int handset_running();
        [DllImport(Lib)] public static extern uint handset_slide_keyboard(int slideOut);
        [DllImport(Lib)] public static extern uint handset_key_registrations();
        [DllImport(Lib)] public static extern uint handset_remove_device(string name);
        [DllImport(Lib)] public static extern uint handset_restore_device(string name);
        [DllImport(Lib)] public static extern uint handset_set_fault(string device, uint code, uint error, uint delayMs);
        [DllImport(Lib)] public static extern uint handset_clear_fault(string device);
        [DllImport(Lib)] public static extern uint handset_get_dword(uint root, string keyPath, string valueName, out uint value);
        [DllImport(Lib)] public static extern uint handset_set_dword(uint root, string keyPath, string valueName, uint value);
        [DllImport(Lib)] static extern uint handset_get_string(uint root, string keyPath, string valueName, byte[] buffer, UIntPtr bufferSize,
            out UIntPtr needed);
        [DllImport(Lib)] public static extern uint handset_set_string(uint root, string keyPath, string valueName, string value);
        [DllImport(Lib)] public static extern uint handset_launch_count(string app);
        [DllImport(Lib)] static extern uint handset_get_value(uint root, string keyPath, string valueName, out uint type,
            byte[] data, UIntPtr dataSize, out UIntPtr needed);
        [DllImport(Lib)] public static extern uint handset_set_value(uint root, string keyPath, string valueName, uint type,
            byte[] data, UIntPtr size);
        [DllImport(Lib)] public static extern uint handset_delete_value(uint root, string keyPath, string valueName);
        [DllImport(Lib)] public static extern uint handset_delete_key(uint root, string keyPath);
        [DllImport(Lib)] static extern uint handset_save(string path, StringBuilder error, UIntPtr errorSize);
        [DllImport(Lib)] static extern IntPtr handset_registry_text();
        [DllImport(Lib)] static extern IntPtr handset_last_error_text();
        [DllImport(Lib)] static extern IntPtr handset_error_name(uint code);
        [DllImport(Lib)] static extern IntPtr handset_root_name(uint index, int shortForm);
        [DllImport(Lib)] static extern IntPtr handset_value_type_name(uint type);
        [DllImport(Lib)] static extern IntPtr handset_escape_controls(byte[] utf8);
        [DllImport(Lib)] static extern IntPtr handset_hresult_name(uint hr);
        [DllImport(Lib)] static extern uint handset_parse_url(byte[] url, byte[] host, UIntPtr hostSize, out uint port, byte[] token,
            UIntPtr tokenSize, byte[] error, UIntPtr errorSize);

        // Starts on the built-in default profile, or on a .reg file.
        public static void Start(string profilePath = null)
        {
            var error = new StringBuilder(512);
            uint rc = handset_start(profilePath, error, (UIntPtr)512);
            if (rc != 0) throw new InvalidOperationException("handset: " + error);
        }

        public static void Stop() { handset_stop(); }

        public static bool Running { get { return handset_running() != 0; } }

        // Waits until the keypad has taken at least this many registrations.
        public static bool WaitForRegistrations(uint count, int timeoutMs = 5000)
        {
            var deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            while (handset_key_registrations() < count)
            {
                if (DateTime.UtcNow > deadline) return false;
                System.Threading.Thread.Sleep(1);
            }
            return true;
        }

        // A value's type and bytes; ERR_NOT_FOUND and the others as the C API answers.
        public static uint GetValue(uint root, string keyPath, string valueName, out uint type, out byte[] data)
        {
            data = null;
            UIntPtr needed;
            uint rc = handset_get_value(root, keyPath, valueName, out type, null, UIntPtr.Zero, out needed);
            if (rc != OK && rc != ERR_INSUFFICIENT_BUFFER) return rc;
            for (;;)
            {
                var buffer = new byte[(int)needed.ToUInt64()];
                rc = handset_get_value(root, keyPath, valueName, out type, buffer, (UIntPtr)buffer.Length, out needed);
                if (rc == ERR_INSUFFICIENT_BUFFER) continue;  // it grew in between
                if (rc == OK) data = buffer;
                return rc;
            }
        }

        // A REG_SZ or REG_EXPAND_SZ as text; the C API's codes.
        public static uint GetString(uint root, string keyPath, string valueName, out string text)
        {
            text = null;
            UIntPtr needed;
            uint rc = handset_get_string(root, keyPath, valueName, null, UIntPtr.Zero, out needed);
            if (rc != OK && rc != ERR_INSUFFICIENT_BUFFER) return rc;
            for (;;)
            {
                var buffer = new byte[(int)needed.ToUInt64()];
                rc = handset_get_string(root, keyPath, valueName, buffer, (UIntPtr)buffer.Length, out needed);
                if (rc == ERR_INSUFFICIENT_BUFFER) continue;  // it grew in between
                if (rc == OK) text = Encoding.UTF8.GetString(buffer, 0, Math.Max(0, Array.IndexOf(buffer, (byte)0)));
                return rc;
            }
        }

        public static uint Save(string path, out string error)
        {
            var text = new StringBuilder(512);
            uint rc = handset_save(path, text, (UIntPtr)512);
            error = text.ToString();
            return rc;
        }

        // The running handset's registry as export text; null when it is not running.
        public static string RegistryText() { return Utf8(handset_registry_text()); }
        // This thread's last failure's explanation, "" after a success.
        public static string LastErrorText() { return Utf8(handset_last_error_text()) ?? ""; }
        // "HANDSET_ERR_NOT_FOUND" and so on.
        public static string ErrorName(uint code) { return Utf8(handset_error_name(code)); }
        // "HKEY_CURRENT_USER" (or "HKCU"); null past the last root.
        public static string RootName(uint index, bool shortForm = false) { return Utf8(handset_root_name(index, shortForm ? 1 : 0)); }
        // "REG_SZ" and so on; null for a number the platform names no type by.
        public static string ValueTypeName(uint type) { return Utf8(handset_value_type_name(type)); }
        // A debug line with its control characters escaped as the command prints them.
        public static string EscapeControls(string text)
        {
            byte[] utf8 = Encoding.UTF8.GetBytes(text + "\0");
            return Utf8(handset_escape_controls(utf8));
        }

        // The code a name of ErrorName stands for ("HANDSET_ERR_NOT_FOUND" -> 2),
        // from the codes above; null for a name of none.
        public static uint? ErrorCode(string name)
        {
            foreach (var field in typeof(SimulatedHandset).GetFields(System.Reflection.BindingFlags.Public | System.Reflection.BindingFlags.Static))
            {
                if (!field.IsLiteral || field.FieldType != typeof(uint)) continue;
                uint code = (uint)field.GetValue(null);
                if (ErrorName(code) == name) return code;
            }
            return null;
        }

        // The host, port and token of a control endpoint's URL, by the
        // handset's one rule for a URL that carries the token (loopback only);
        // ArgumentException with the handset's reason for any other.
        public static void ParseUrl(string url, out string host, out int port, out string token)
        {
            if (url == null) throw new ArgumentNullException("url");
            byte[] h = new byte[64], t = new byte[256], e = new byte[512];
            uint p;
            uint rc = handset_parse_url(Encoding.UTF8.GetBytes(url.Trim() + "\0"), h, (UIntPtr)h.Length, out p, t, (UIntPtr)t.Length, e,
                (UIntPtr)e.Length);
            if (rc != OK) throw new ArgumentException(Zero(e), "url");
            host = Zero(h);
            port = (int)p;
            token = Zero(t);
        }

        static string Zero(byte[] text)
        {
            int end = Array.IndexOf(text, (byte)0);
            return Encoding.UTF8.GetString(text, 0, end < 0 ? text.Length : end);
        }

        // "S_OK", "E_INVALIDARG", ... or "0x80004005", as the command names an HRESULT.
        public static string HResultName(int hr) { return Utf8(handset_hresult_name(unchecked((uint)hr))); }

        public static string Utf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    // The verifier's kinds, as the platform's C API numbers them.
    public enum VerifierCount
    {
        OpenDevices = 0,
        OpenEvents = 1,
        OpenCriticalSections = 2,
        DoubleCloses = 3,
        ClosedHandleUses = 4,
        InvalidHandleUses = 5,
        CriticalSectionMisuses = 6,
    }

    // Collects every kernel debug line the servers write.
    public static class DebugOutput
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void SinkFn(IntPtr user, IntPtr text, UIntPtr length);

        [DllImport("libceplatform.so")] static extern void ceplat_set_debug_sink(SinkFn sink, IntPtr user);
        [DllImport("libceplatform.so")] static extern ulong ceplat_count(int kind);
        [DllImport("libceplatform.so")] static extern void ceplat_fail_call(string function, uint lastError, uint count, uint skip);
        [DllImport("libceplatform.so")] static extern void ceplat_clear_faults();

        static readonly SinkFn sink = Collect;  // kept alive for the native side
        static readonly List<string> lines = new List<string>();

        static void Collect(IntPtr user, IntPtr text, UIntPtr length)
        {
            string line = Marshal.PtrToStringUni(text, (int)length.ToUInt32());
            lock (lines) lines.Add(line);
        }

        public static void Capture() { ceplat_set_debug_sink(sink, IntPtr.Zero); }
        public static void Release() { ceplat_set_debug_sink(null, IntPtr.Zero); }

        // The lines written since the last call.
        public static List<string> Take()
        {
            lock (lines)
            {
                var taken = new List<string>(lines);
                lines.Clear();
                return taken;
            }
        }

        public static ulong Count(VerifierCount kind) { return ceplat_count((int)kind); }

        // The verifier: handles open (devices, events, critical sections) and misuses.
        public static ulong OpenHandles() { return Count(VerifierCount.OpenDevices) + Count(VerifierCount.OpenEvents) + Count(VerifierCount.OpenCriticalSections); }
        public static ulong Misuses()
        {
            return Count(VerifierCount.DoubleCloses) + Count(VerifierCount.ClosedHandleUses) + Count(VerifierCount.InvalidHandleUses) +
                   Count(VerifierCount.CriticalSectionMisuses);
        }

        // Makes calls of a platform function ("CreateFileW", ..., or "*") fail
        // with this last error: `count` calls after `skip` have passed.
        public static void FailCall(string function, uint lastError, uint count, uint skip) { ceplat_fail_call(function, lastError, count, skip); }
        public static void ClearCallFaults() { ceplat_clear_faults(); }
    }
}
