// The NUnit fixture itself: its controls refuse wrong arguments naming the
// parameter and changing nothing, carry values of every type both ways, run
// a test on its own copy of a profile template; a session's end names what a
// test left behind, and its report shows the debug lines and the registry's
// changes by key.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Handset.Interop.Simulation;
using Handset.Testing;
using NUnit.Framework;

namespace Handset.Interop.Tests
{
    [TestFixture]
    public class ControlTests : HandsetTest
    {
        const RegistryRoot HKCU = RegistryRoot.CurrentUser;
        const string Key = @"Software\Fixture";

        static TestCaseData Bad(string name, Action<HandsetControl> call, Type exception, string parameter)
        {
            return new TestCaseData(call, exception, parameter).SetName(name);
        }

        public static readonly TestCaseData[] BadInput =
        {
            Bad("RemoveDevice(null)", p => p.RemoveDevice(null), typeof(ArgumentNullException), "device"),
            Bad("RemoveDevice of no device", p => p.RemoveDevice("NOPE:"), typeof(ArgumentException), "device"),
            Bad("RestoreDevice(null)", p => p.RestoreDevice(null), typeof(ArgumentNullException), "device"),
            Bad("SetFault of no device", p => p.SetFault("NOPE:", 31), typeof(ArgumentException), "device"),
            Bad("SetFault with neither an error nor a delay", p => p.SetFault("\\ZVV0:"), typeof(ArgumentException), "error"),
            Bad("ClearFault(null)", p => p.ClearFault(null), typeof(ArgumentNullException), "device"),
            Bad("a root past the last", p => p.SetDword((RegistryRoot)4, Key, "N", 1), typeof(ArgumentOutOfRangeException), "root"),
            Bad("a negative root", p => p.GetValue((RegistryRoot)(-1), Key, "N"), typeof(ArgumentOutOfRangeException), "root"),
            Bad("a null key", p => p.GetDword(HKCU, null, "N"), typeof(ArgumentNullException), "key"),
            Bad("a null value name", p => p.SetString(HKCU, Key, null, "v"), typeof(ArgumentNullException), "name"),
            Bad("a null text", p => p.SetString(HKCU, Key, "S", null), typeof(ArgumentNullException), "value"),
            Bad("a text with a NUL", p => p.SetString(HKCU, Key, "S", "a\0b"), typeof(ArgumentException), "value"),
            Bad("a REG_DWORD from text", p => p.SetValue(HKCU, Key, "N", RegistryValueType.Dword, "7"), typeof(ArgumentException), "value"),
            Bad("a REG_DWORD below 0", p => p.SetValue(HKCU, Key, "N", RegistryValueType.Dword, -1), typeof(ArgumentOutOfRangeException), "value"),
            Bad("a REG_DWORD of 33 bits", p => p.SetValue(HKCU, Key, "N", RegistryValueType.DwordBigEndian, 0x100000000L),
                typeof(ArgumentOutOfRangeException), "value"),
            Bad("a REG_QWORD from a fraction", p => p.SetValue(HKCU, Key, "N", RegistryValueType.Qword, 1.5), typeof(ArgumentException), "value"),
            Bad("a REG_SZ from a number", p => p.SetValue(HKCU, Key, "S", RegistryValueType.String, 7), typeof(ArgumentException), "value"),
            Bad("a REG_MULTI_SZ from one text", p => p.SetValue(HKCU, Key, "M", RegistryValueType.MultiString, "one"),
                typeof(ArgumentException), "value"),
            Bad("a REG_MULTI_SZ with an empty text", p => p.SetValue(HKCU, Key, "M", RegistryValueType.MultiString, new[] { "a", "" }),
                typeof(ArgumentException), "value"),
            Bad("a REG_MULTI_SZ with a null text", p => p.SetValue(HKCU, Key, "M", RegistryValueType.MultiString, new string[] { null }),
                typeof(ArgumentNullException), "value"),
            Bad("a REG_BINARY from text", p => p.SetValue(HKCU, Key, "B", RegistryValueType.Binary, "00ff"), typeof(ArgumentException), "value"),
            Bad("a null value", p => p.SetValue(HKCU, Key, "B", RegistryValueType.Binary, (object)null), typeof(ArgumentNullException), "value"),
            Bad("a null RegistryValue", p => p.SetValue(HKCU, Key, "B", (RegistryValue)null), typeof(ArgumentNullException), "value"),
            Bad("waiting for no registration", p => p.WaitForKeyRegistrations(0), typeof(ArgumentOutOfRangeException), "count"),
            Bad("waiting a negative time", p => p.WaitForKeyRegistrations(1, -1), typeof(ArgumentOutOfRangeException), "timeoutMs"),
            Bad("FailPlatformCall(null)", p => p.FailPlatformCall(null, 5), typeof(ArgumentNullException), "function"),
            Bad("FailPlatformCall of no calls", p => p.FailPlatformCall("CreateFileW", 5, 0), typeof(ArgumentOutOfRangeException), "count"),
            Bad("FailPlatformCall skipping -1", p => p.FailPlatformCall("CreateFileW", 5, 1, -1), typeof(ArgumentOutOfRangeException), "skip"),
            Bad("LaunchCount(null)", p => p.LaunchCount(null), typeof(ArgumentNullException), "app"),
            Bad("Save(null)", p => p.Save(null), typeof(ArgumentNullException), "path"),
            Bad("an unknown verifier kind", p => p.VerifierCount((VerifierCount)99), typeof(ArgumentOutOfRangeException), "kind"),
        };

        [TestCaseSource(typeof(ControlTests), "BadInput")]
        public void WrongArgumentsAreRefusedNamingTheParameter(Action<HandsetControl> call, Type exception, string parameter)
        {
            string before = Phone.RegistryText();
            Exception e = Assert.Throws(exception, () => call(Phone));
            Assert.AreEqual(parameter, ((ArgumentException)e).ParamName, e.Message);
            Assert.AreEqual(before, Phone.RegistryText(), "a refusal changes nothing");
        }

        static TestCaseData Value(RegistryValueType type, object value, byte[] data)
        {
            return new TestCaseData(type, value, data).SetName("a value of type " + (SimulatedHandset.ValueTypeName((uint)type) ?? ((uint)type).ToString()));
        }

        public static readonly TestCaseData[] ValuesOfEveryType =
        {
            Value(RegistryValueType.Dword, 0xFFFFFFFEu, new byte[] { 0xFE, 0xFF, 0xFF, 0xFF }),
            Value(RegistryValueType.DwordBigEndian, 0x01020304u, new byte[] { 1, 2, 3, 4 }),
            Value(RegistryValueType.Qword, 0x0102030405060708ul, new byte[] { 8, 7, 6, 5, 4, 3, 2, 1 }),
            Value(RegistryValueType.String, "h\u00e9", new byte[] { (byte)'h', 0, 0xE9, 0, 0, 0 }),
            Value(RegistryValueType.ExpandString, "%TEMP%", "%TEMP%\0".SelectMany(c => new[] { (byte)c, (byte)0 }).ToArray()),
            Value(RegistryValueType.MultiString, new[] { "a", "b" }, new byte[] { (byte)'a', 0, 0, 0, (byte)'b', 0, 0, 0, 0, 0 }),
            Value(RegistryValueType.Binary, new byte[] { 0, 0xFF }, new byte[] { 0, 0xFF }),
            Value(RegistryValueType.None, new byte[] { 1 }, new byte[] { 1 }),
            Value((RegistryValueType)42, new byte[] { 0xAB }, new byte[] { 0xAB }),
        };

        [TestCaseSource(typeof(ControlTests), "ValuesOfEveryType")]
        public void ValuesOfEveryTypeGoAndComeBack(RegistryValueType type, object value, byte[] data)
        {
            Phone.SetValue(HKCU, Key, "V", type, value);
            RegistryValue read = Phone.GetValue(HKCU, Key, "V");
            Assert.AreEqual(type, read.Type, "type");
            CollectionAssert.AreEqual(data, read.Data, "bytes as the platform holds them");
            Assert.AreEqual(value, read.Value, "read back by its type");
        }

        [Test]
        public void AnEmptyMultiStringIsItsTerminatorAlone()
        {
            Phone.SetValue(HKCU, Key, "M", RegistryValueType.MultiString, new string[0]);
            RegistryValue read = Phone.GetValue(HKCU, Key, "M");
            CollectionAssert.AreEqual(new byte[] { 0, 0 }, read.Data);
            CollectionAssert.IsEmpty((string[])read.Value);
        }

        [Test]
        public void TheHandsetsOwnFailuresCarryItsCodeAndWords()
        {
            var missing = Assert.Throws<HandsetException>(() => Phone.GetDword(HKCU, Key, "Missing"));
            Assert.AreEqual("HANDSET_ERR_NOT_FOUND", missing.CodeName);
            Phone.SetString(HKCU, Key, "S", "text");
            var mismatch = Assert.Throws<HandsetException>(() => Phone.GetDword(HKCU, Key, "S"));
            Assert.AreEqual(SimulatedHandset.ERR_TYPE_MISMATCH, mismatch.Code);
            Phone.SetDword(HKCU, Key, "N", 1);
            Assert.AreEqual(SimulatedHandset.ERR_TYPE_MISMATCH, Assert.Throws<HandsetException>(() => Phone.GetString(HKCU, Key, "N")).Code);
            Phone.DeleteValue(HKCU, Key, "N");
            Assert.Throws<HandsetException>(() => Phone.GetValue(HKCU, Key, "N"));
            Phone.DeleteKey(HKCU, Key);
            Assert.Throws<HandsetException>(() => Phone.GetString(HKCU, Key, "S"));
        }

        [Test]
        public void ADriverFaultReachesTheServers()
        {
            IQuillonLink link = QuillonLink();
            uint result = 7, enable = 55;
            Phone.SetFault("ZVU0:", error: 31);
            link.GetSensor(1, ref enable, ref result);
            Assert.AreEqual(0u, result, "a failing driver");
            Phone.ClearFault("ZVU0:");
            link.GetSensor(1, ref enable, ref result);
            Assert.AreEqual(1u, result, "the fault cleared");
        }
    }

    // The platform's own functions, which fail only in this process.
    [TestFixture]
    public class PlatformFaultTests : HandsetTest
    {
        [Test]
        public void APlatformFaultReachesTheServers()
        {
            IQuillonLink link = QuillonLink();
            uint result = 7, enable = 55;
            Phone.FailPlatformCall("CreateFileW", 2);
            link.GetSensor(1, ref enable, ref result);
            Assert.AreEqual(0u, result, "a failing open");
            CollectionAssert.Contains(TakeLines(), "[QL][COM_Sensor]Failed to CreateFile-Get");
        }

        [Test, HandsetSpawned]
        public void ASpawnedHandsetSaysItHasNeitherPlatformFaultsNorTheVerifier()
        {
            StringAssert.Contains("only in this process", Assert.Throws<NotSupportedException>(() => Phone.FailPlatformCall("CreateFileW", 2)).Message);
            Assert.Throws<NotSupportedException>(() => Phone.VerifierCount(VerifierCount.OpenEvents));
            Assert.DoesNotThrow(() => Phone.ClearPlatformFaults(), "nothing to clear");
        }
    }

    // A test's own copy of its profile template.
    [TestFixture, HandsetProfile("profiles/no-class-keys.reg")]
    public class ProfileTemplateTests : HandsetTest
    {
        static string Template { get { return new HandsetProfileAttribute("profiles/no-class-keys.reg").Resolve(null); } }

        [Test]
        public void TheTestRunsOnACopyWhichItMaySave()
        {
            Assert.AreNotEqual(Template, ProfilePath);
            Assert.AreEqual(File.ReadAllText(Template), File.ReadAllText(ProfilePath), "a copy of the template");
            Assert.AreEqual("Ada", Phone.GetString(RegistryRoot.CurrentUser, @"Software\Sample", "Owner"), "the handset runs on it");
            Phone.SetString(RegistryRoot.CurrentUser, @"Software\Sample", "Owner", "Grace");
            Phone.Save(ProfilePath);
            StringAssert.Contains("\"Owner\"=\"Grace\"", File.ReadAllText(ProfilePath), "the copy took the save");
            StringAssert.Contains("\"Owner\"=\"Ada\"", File.ReadAllText(Template), "the template did not");
            string folder = Path.GetDirectoryName(Template);
            CollectionAssert.IsEmpty(Directory.GetFiles(folder, ".*"), "nothing is left beside the template (a lock file)");
        }

        [Test]
        public void AMissingTemplateNamesEveryPlaceTried()
        {
            var e = Assert.Throws<FileNotFoundException>(() => new HandsetProfileAttribute("profiles/missing.reg").Resolve("/nowhere/bin"));
            StringAssert.Contains(Path.Combine(Path.GetDirectoryName(Template), "missing.reg"), e.Message, "beside the source");
            StringAssert.Contains("/nowhere/bin/profiles/missing.reg", e.Message, "beside the assembly");
        }

        [Test, HandsetProfile("profiles/../profiles/no-class-keys.reg")]
        public void TheMethodsAttributeComesBeforeTheClasss()
        {
            StringAssert.EndsWith("no-class-keys.reg", ProfilePath);
        }
    }

    // The checks at a session's end, on sessions this fixture starts itself:
    // in this process, and (where the case says true) spawned.
    [TestFixture]
    public class SessionEndTests
    {
        internal static HandsetSession Begin(bool spawned, string template = null)
        {
            return spawned ? HandsetSession.Spawn(template) : HandsetSession.Start(template);
        }

        [DllImport("libceplatform.so")] static extern IntPtr CreateEventW(IntPtr attributes, int manualReset, int initialState, string name);
        [DllImport("libceplatform.so")] static extern int CloseHandle(IntPtr handle);

        [TestCase(false), TestCase(true)]
        public void ACleanTestLeavesNothingToReport(bool spawned)
        {
            HandsetSession session = Begin(spawned);
            uint result = 0, enable = 0;
            session.QuillonLink().GetSensor(1, ref enable, ref result);
            CollectionAssert.IsEmpty(session.End().Problems);
        }

        [Test]
        public void AnEventLeftOpenIsNamed()
        {
            HandsetSession session = HandsetSession.Start();
            IntPtr leaked = CreateEventW(IntPtr.Zero, 1, 0, null);
            SessionEnd end;
            try { end = session.End(); }
            finally { CloseHandle(leaked); }
            Assert.AreEqual(1, end.Problems.Count, string.Join("\n", end.Problems));
            StringAssert.StartsWith("verifier: open event handles", end.Problems[0]);
        }

        [Test]
        public void AHandleClosedTwiceIsNamed()
        {
            HandsetSession session = HandsetSession.Start();
            CloseHandle(CreateEventW(IntPtr.Zero, 1, 0, null));
            IntPtr closed = CreateEventW(IntPtr.Zero, 1, 0, null);
            CloseHandle(closed);
            CloseHandle(closed);
            StringAssert.StartsWith("verifier: handles closed twice", session.End().Problems.Single());
        }

        [Test]
        public void AnObjectKeptAliveBeyondTheTestIsNamed()
        {
            HandsetSession session = HandsetSession.Start();
            IntPtr kept = Marshal.GetIUnknownForObject(session.Hivegate());  // a reference of the test's own
            SessionEnd end;
            try { end = session.End(); }
            finally { Marshal.Release(kept); }
            StringAssert.StartsWith("Hivegate's DllCanUnloadNow answers 0x00000001", end.Problems.Single());
        }

        [TestCase(false), TestCase(true)]
        public void AThreadStillRunningAndAThreadThatFailedAreNamed(bool spawned)
        {
            HandsetSession session = Begin(spawned);
            var gate = new ManualResetEvent(false);
            session.StartThread("stuck", () => gate.WaitOne());
            session.StartThread("thrower", () => { throw new InvalidOperationException("from the thread"); });
            SessionEnd end;
            try { end = session.End(); }
            finally { gate.Set(); }
            Assert.AreEqual(2, end.Problems.Count, string.Join("\n", end.Problems));
            StringAssert.StartsWith("the thread \"stuck\" was still running", end.Problems[0]);
            StringAssert.StartsWith("the thread \"thrower\" failed: System.InvalidOperationException: from the thread", end.Problems[1]);
        }

        [TestCase(false), TestCase(true)]
        public void AMonitorLeftRunningIsEndedAndNamed(bool spawned)
        {
            HandsetSession session = Begin(spawned);
            IQuillonLink link = session.QuillonLink();
            uint error;
            link.StartEvent(out error);
            int hr = -1;
            session.StartThread("waiter", () =>
            {
                uint e, slideOut;
                hr = link.WaitEvent_QWERTY(out e, out slideOut);
            });
            session.Control.WaitForKeyRegistrations(1);
            SessionEnd end = session.End();
            StringAssert.StartsWith("the keyboard monitor was still running", end.Problems.Single());
            HandsetAssert.HResult(HResult.S_OK, hr, "the waiter took the fixture's stop");
        }

        [TestCase(false), TestCase(true)]
        public void TheReportShowsTheDebugLinesAndEachChangedValueWithItsKey(bool spawned)
        {
            HandsetSession session = Begin(spawned);
            IQuillonLink link = session.QuillonLink();
            link.DebugOutput("first line");
            link.DebugOutput("second\u0007line");
            session.Control.SetDword(RegistryRoot.CurrentUser, @"Software\Report", "N", 7);
            session.Control.SetDword(RegistryRoot.LocalMachine, @"Software\Zorvane\APP_CUST", "DeviceType", 4);
            session.Control.DeleteValue(RegistryRoot.LocalMachine, @"Software\Zorvane\Versions", "Keypad");
            SessionEnd end = session.End();
            string report = end.Report();
            StringAssert.Contains("handset debug lines:\n  first line\n  second\\x07line\n", report);
            CollectionAssert.AreEqual(new[]
            {
                "changed HKEY_LOCAL_MACHINE\\Software\\Zorvane\\APP_CUST: \"DeviceType\"=dword:00000003 -> dword:00000004",
                "removed HKEY_LOCAL_MACHINE\\Software\\Zorvane\\Versions: \"Keypad\"=\"KBD 2.1\"",
                "added HKEY_CURRENT_USER\\Software\\Report: \"N\"=dword:00000007",
            }, end.RegistryChanges);
            StringAssert.Contains("(1 earlier lines left out)\n  second", end.Report(1));
        }

        [Test]
        public void ASecondHandsetInTheProcessIsRefused()
        {
            HandsetSession session = HandsetSession.Start();
            try { Assert.Throws<InvalidOperationException>(() => HandsetSession.Start()); }
            finally { session.End(); }
        }
    }

    [TestFixture]
    public class RegistryDiffTests
    {
        [Test]
        public void EveryChangeNamesItsKey()
        {
            const string before = "Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n[HKEY_CURRENT_USER\\A]\r\n\"Same\"=dword:00000001\r\n" +
                                  "\"Gone\"=\"x\"\r\n\"Long\"=hex:00,01,\\\r\n  02\r\n@=\"default\"\r\n\r\n[HKEY_CURRENT_USER\\Empty]\r\n";
            const string after = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"Same\"=dword:00000001\r\n" +
                                 "\"Long\"=hex:00,01,\\\r\n  03\r\n@=\"changed\"\r\n\"a \\\"quoted\\\" = name\"=\"v\"\r\n\r\n[HKEY_CURRENT_USER\\New]\r\n";
            CollectionAssert.AreEqual(new[]
            {
                "removed HKEY_CURRENT_USER\\A: \"Gone\"=\"x\"",
                "changed HKEY_CURRENT_USER\\A: \"Long\"=hex:00,01,02 -> hex:00,01,03",
                "changed HKEY_CURRENT_USER\\A: @=\"default\" -> \"changed\"",
                "added HKEY_CURRENT_USER\\A: \"a \\\"quoted\\\" = name\"=\"v\"",
                "removed key HKEY_CURRENT_USER\\Empty",
                "added key HKEY_CURRENT_USER\\New",
            }, RegistryDiff.Changes(before, after));
            CollectionAssert.IsEmpty(RegistryDiff.Changes(before, before));
        }
    }
}

namespace Handset.Interop.Tests
{
    [TestFixture, HandsetSpawned]
    public class SpawnedControlTests : ControlTests
    {
    }
}
