// What every managed test shares: objects made through the class keys as an
// application makes them, both libraries also loaded by path for the tests
// that reach their exports, a fresh simulated handset per test, the debug
// lines, and the end check that every object went back to zero references and
// no handle leaked.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using Handset.Interop.Simulation;

namespace Handset.Interop.Tests
{
    public static class Fixture
    {
        public static string LibraryDirectory = ".";
        static ComServer quillon, hive;
        static readonly List<object> objects = new List<object>();
        static ulong openAtStart, misusesAtStart;

        public static ComServer QuillonServer { get { return quillon ?? (quillon = new ComServer(Path.Combine(LibraryDirectory, "libquillonlink.so"))); } }
        public static ComServer HivegateServer { get { return hive ?? (hive = new ComServer(Path.Combine(LibraryDirectory, "libhivegate.so"))); } }

        public static void SetUp()
        {
            SimulatedHandset.Start();
            DebugOutput.Capture();
            DebugOutput.Take();
            openAtStart = DebugOutput.OpenHandles();
            misusesAtStart = DebugOutput.Misuses();
        }

        public static IQuillonLink QuillonLink()
        {
            var link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
            objects.Add(link);
            return link;
        }

        public static IHivegate Hivegate()
        {
            var gate = ComClass.Create<IHivegate>(HivegateIds.CLSID_Hivegate);
            objects.Add(gate);
            return gate;
        }

        public static void TearDown()
        {
            ReleaseObjects();
            Check.Equal(HResult.S_OK, QuillonServer.DllCanUnloadNow(), "QuillonLink DllCanUnloadNow after the last release");
            Check.Equal(HResult.S_OK, HivegateServer.DllCanUnloadNow(), "Hivegate DllCanUnloadNow after the last release");
            SimulatedHandset.Stop();
            Check.Equal(openAtStart, DebugOutput.OpenHandles(), "open handles after the test");
            Check.Equal(misusesAtStart, DebugOutput.Misuses(), "handle misuses");
            DebugOutput.Release();
        }

        public static void Recover()
        {
            try { ReleaseObjects(); } catch (Exception) { }
            SimulatedHandset.Stop();
            DebugOutput.Release();
        }

        static void ReleaseObjects()
        {
            foreach (object o in objects) Check.Equal(0, Marshal.FinalReleaseComObject(o), "references left on an object");
            objects.Clear();
        }

        // Releases an object before the test ends, as its last reference.
        public static void Release(object o)
        {
            objects.RemoveAll(x => ReferenceEquals(x, o));
            Check.Equal(0, Marshal.FinalReleaseComObject(o), "references left on an object");
        }

        public static List<string> Lines() { return DebugOutput.Take(); }

        // Hivegate's trace lines as "E:text", checked for their frame.
        static readonly Regex trace = new Regex(@"^\[K\]\[([EI])\]\[ZVR\]\[hivegate/src/[a-z_]+\.cpp\]\[\d+\] (.*)\r\n$");

        public static List<string> Traces()
        {
            return Lines().Select(l =>
            {
                Match m = trace.Match(l);
                return m.Success ? m.Groups[1].Value + ":" + m.Groups[2].Value : "not a trace line: " + l;
            }).ToList();
        }
    }
}
