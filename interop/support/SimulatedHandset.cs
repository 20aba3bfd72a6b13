// The simulated handset's C API and the platform stand-in's debug sink, for
// managed programs that run the servers off the handset. Not part of what a
// handset application ships.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Handset.Interop.Simulation
{
    public static class SimulatedHandset
    {
        const string Lib = "libhandset.so";

        [DllImport(Lib)] static extern uint handset_start(string profilePath, StringBuilder error, UIntPtr errorSize);
        [DllImport(Lib)] public static extern void handset_stop();
        [DllImport(Lib)] public static extern uint handset_slide_keyboard(int slideOut);
        [DllImport(Lib)] public static extern uint handset_key_registrations();
        [DllImport(Lib)] public static extern uint handset_remove_device(string name);
        [DllImport(Lib)] public static extern uint handset_restore_device(string name);
        [DllImport(Lib)] public static extern uint handset_get_dword(uint root, string keyPath, string valueName, out uint value);
        [DllImport(Lib)] public static extern uint handset_set_dword(uint root, string keyPath, string valueName, uint value);
        [DllImport(Lib)] public static extern uint handset_set_string(uint root, string keyPath, string valueName, string value);
        [DllImport(Lib)] public static extern uint handset_launch_count(string app);

        // Starts on the built-in default profile, or on a .reg file.
        public static void Start(string profilePath = null)
        {
            var error = new StringBuilder(512);
            uint rc = handset_start(profilePath, error, (UIntPtr)512);
            if (rc != 0) throw new InvalidOperationException("handset: " + error);
        }

        public static void Stop() { handset_stop(); }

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
    }

    // Collects every kernel debug line the servers write.
    public static class DebugOutput
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void SinkFn(IntPtr user, IntPtr text, UIntPtr length);

        [DllImport("libceplatform.so")] static extern void ceplat_set_debug_sink(SinkFn sink, IntPtr user);
        [DllImport("libceplatform.so")] static extern ulong ceplat_count(int kind);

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

        // The verifier: handles open (devices, events, critical sections) and misuses.
        public static ulong OpenHandles() { return ceplat_count(0) + ceplat_count(1) + ceplat_count(2); }
        public static ulong Misuses() { return ceplat_count(3) + ceplat_count(4) + ceplat_count(5) + ceplat_count(6); }
    }
}
