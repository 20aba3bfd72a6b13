// A spawned handset as the fixture makes it: a child process on the test's
// own profile copy, tied to this process, ended and waited for at the end
// with nothing left behind; the same refusals, with the same exceptions and
// words, as the handset of this process; and the attribute's rules.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using Handset.Interop.Simulation;
using Handset.Testing;
using NUnit.Framework;

namespace Handset.Interop.Tests
{
    [TestFixture]
    public class SpawnedSessionTests
    {
        const RegistryRoot HKCU = RegistryRoot.CurrentUser;
        const string Key = @"Software\Doors";

        static string Template { get { return new HandsetProfileAttribute("profiles/owner.reg").Resolve(null); } }

        static string[] Arguments(int pid)
        {
            return File.ReadAllText("/proc/" + pid + "/cmdline").TrimEnd('\0').Split('\0');
        }

        [Test]
        public void TheChildRunsOnTheCopyTiedToThisProcessAndEndsWithTheSession()
        {
            string template = Template, folder = Path.GetDirectoryName(template);
            byte[] original = File.ReadAllBytes(template);
            string[] beside = Directory.GetFileSystemEntries(folder).OrderBy(f => f).ToArray();
            HandsetSession session = HandsetSession.Spawn(template);
            string copy = session.ProfilePath;
            try
            {
                Assert.IsTrue(session.Spawned);
                Assert.AreNotEqual(template, copy);
                string[] args = Arguments(session.Process.Id);
                int parent = Array.IndexOf(args, "--parent"), registry = Array.IndexOf(args, "--registry");
                Assert.AreEqual(System.Diagnostics.Process.GetCurrentProcess().Id.ToString(), args[parent + 1], "--parent names this process");
                Assert.AreEqual(copy, args[registry + 1], "the handset runs on the copy");
                Assert.AreEqual("Ada", session.Control.GetString(HKCU, @"Software\Sample", "Owner"));
                session.Control.SetString(HKCU, @"Software\Sample", "Owner", "Grace");
                CollectionAssert.IsEmpty(session.End().Problems);
                Assert.IsTrue(session.Process.HasExited, "the child has ended");
                Assert.AreEqual(0, session.Process.ExitCode, "and ended cleanly");
                StringAssert.Contains("\"Owner\"=\"Grace\"", File.ReadAllText(copy), "the child saved its changes to the copy");
                // Beside the copy only the lock file every save takes, which the
                // handset keeps by design (removed with the copy's folder).
                string lockFile = Path.Combine(Path.GetDirectoryName(copy), ".owner.reg.lock");
                CollectionAssert.AreEquivalent(new[] { copy, lockFile }, Directory.GetFileSystemEntries(Path.GetDirectoryName(copy)),
                    "no URL or temporary file beside the copy");
                CollectionAssert.AreEqual(original, File.ReadAllBytes(template), "the template is as it was");
                CollectionAssert.AreEqual(beside, Directory.GetFileSystemEntries(folder).OrderBy(f => f).ToArray(), "nothing new beside it");
            }
            finally
            {
                session.End();
                session.RemoveFolder();
            }
            Assert.IsFalse(Directory.Exists(Path.GetDirectoryName(copy)), "the copy's folder is removed");
        }

        [Test]
        public void ACommandThatIsNotThereIsNamed()
        {
            string was = Environment.GetEnvironmentVariable("HANDSET_COMMAND");
            Environment.SetEnvironmentVariable("HANDSET_COMMAND", "/nowhere/handset");
            try
            {
                var e = Assert.Throws<FileNotFoundException>(() => HandsetSession.Spawn(Template));
                StringAssert.Contains("$HANDSET_COMMAND: /nowhere/handset", e.Message);
            }
            finally { Environment.SetEnvironmentVariable("HANDSET_COMMAND", was); }
        }

        [Test]
        public void AReleasedObjectRefusesItsCalls()
        {
            HandsetSession session = HandsetSession.Spawn();
            try
            {
                IHivegate gate = session.Hivegate();
                Assert.AreEqual(0, session.Release(gate));
                uint value;
                Assert.Throws<InvalidComObjectException>(() => gate.QueryDriverDword(out value));
            }
            finally { CollectionAssert.IsEmpty(session.End().Problems); }
        }

        [TestCase(false), TestCase(true)]
        public void AClassOrInterfaceTheHandsetLacksIsRefusedWithCoCreateInstancesCode(bool spawned)
        {
            HandsetSession session = SessionEndTests.Begin(spawned);
            try
            {
                HandsetAssert.HResult(HResult.REGDB_E_CLASSNOTREG,
                    Assert.Throws<COMException>(() => session.Create<IQuillonLink>(Guid.NewGuid())).ErrorCode, "an unknown class");
                HandsetAssert.HResult(HResult.E_NOINTERFACE,
                    Assert.Throws<COMException>(() => session.Create<IHivegate>(QuillonLinkIds.CLSID_QuillonLink)).ErrorCode, "the other interface");
            }
            finally { CollectionAssert.IsEmpty(session.End().Problems); }
        }

        // What a control gives: its value, or its exception's type, words and code.
        static string Outcome(HandsetControl phone, Func<HandsetControl, object> row)
        {
            try
            {
                object value = row(phone);
                return "value " + (value is RegistryValue ? value.ToString() : Convert.ToString(value));
            }
            catch (HandsetException e) { return string.Format("{0} {1} {2}: {3}", e.GetType().Name, e.CodeName, e.Message, e.Text); }
            catch (ArgumentException e) { return string.Format("{0} {1}: {2}", e.GetType().Name, e.ParamName, e.Message); }
        }

        static TestCaseData Row(string name, Func<HandsetControl, object> row) { return new TestCaseData(row).SetName(name); }

        public static readonly TestCaseData[] Rows =
        {
            Row("a dword read back", p => { p.SetDword(HKCU, Key, "D", 7); return p.GetDword(HKCU, Key, "D"); }),
            Row("an expandable string read as text", p => { p.SetValue(HKCU, Key, "E", RegistryValueType.ExpandString, "%TEMP%"); return p.GetString(HKCU, Key, "E"); }),
            Row("a string kept expandable", p => { p.SetValue(HKCU, Key, "E", RegistryValueType.ExpandString, "a"); p.SetString(HKCU, Key, "E", "b"); return p.GetValue(HKCU, Key, "E"); }),
            Row("a dword read of a text", p => p.GetDword(RegistryRoot.LocalMachine, @"Software\Zorvane\Versions", "Radio")),
            Row("a string read of a dword", p => { p.SetDword(HKCU, Key, "D", 1); return p.GetString(HKCU, Key, "D"); }),
            Row("a value that is not there", p => p.GetValue(HKCU, Key, "Missing")),
            Row("a dword that is not there", p => p.GetDword(HKCU, Key, "Missing")),
            Row("a value deleted that is not there", p => { p.DeleteValue(HKCU, Key, "Missing"); return null; }),
            Row("a key deleted that is not there", p => { p.DeleteKey(HKCU, @"Software\Nowhere"); return null; }),
            Row("a root key deleted", p => { p.DeleteKey(HKCU, ""); return null; }),
            Row("a value of bytes that make no dword", p => { p.SetValue(HKCU, Key, "B", new RegistryValue(RegistryValueType.Dword, new byte[] { 1, 2, 3 })); return p.GetValue(HKCU, Key, "B"); }),
            Row("a fault's delay past its cap", p => { p.SetFault("\\ZVR0:", delayMs: 60001); return null; }),
            Row("a fault of neither an error nor a delay", p => { p.SetFault("\\ZVR0:"); return null; }),
            Row("a fault of a device that is not there", p => { p.SetFault("NOPE:", error: 5); return null; }),
            Row("a device taken away that is not there", p => { p.RemoveDevice("NOPE:"); return null; }),
            Row("a device brought back that is not there", p => { p.RestoreDevice("NOPE:"); return null; }),
            Row("a launch count", p => p.LaunchCount("Camera")),
        };

        // Each row gives the same outcome in this process and spawned.
        [TestCaseSource("Rows")]
        public void TheSameOutcomeThroughEitherDoor(Func<HandsetControl, object> row)
        {
            string here, there;
            HandsetSession local = HandsetSession.Start();
            try { here = Outcome(local.Control, row); }
            finally { local.End(); }
            HandsetSession spawned = HandsetSession.Spawn();
            try { there = Outcome(spawned.Control, row); }
            finally { spawned.End(); }
            Assert.AreEqual(here, there);
        }

        [Test]
        public void ASpawnedHandsetSavesToItsOwnProfileOnly()
        {
            HandsetSession session = HandsetSession.Spawn(Template);
            try
            {
                var e = Assert.Throws<ArgumentException>(() => session.Control.Save(Path.Combine(Path.GetTempPath(), "elsewhere.reg")));
                Assert.AreEqual("path", e.ParamName);
                Assert.DoesNotThrow(() => session.Control.Save(session.ProfilePath));
            }
            finally
            {
                CollectionAssert.IsEmpty(session.End().Problems);
                session.RemoveFolder();
            }
        }
    }

    // The attribute on a class and on a method: the method's wins.
    [TestFixture, HandsetSpawned]
    public class SpawnedAttributeTests : HandsetTest
    {
        [Test]
        public void TheClasssAttributeSpawnsTheHandset()
        {
            Assert.IsTrue(Spawned);
            Assert.IsTrue(Phone.Spawned);
            Assert.IsFalse(SimulatedHandset.Running, "no handset in this process");
        }

        [Test, HandsetSpawned(false)]
        public void TheMethodsAttributeComesBeforeTheClasss()
        {
            Assert.IsFalse(Spawned);
            Assert.IsTrue(SimulatedHandset.Running);
        }

        [Test, HandsetProfile("profiles/owner.reg")]
        public void ItCombinesWithAProfile()
        {
            Assert.IsTrue(Spawned);
            Assert.AreEqual("Ada", Phone.GetString(RegistryRoot.CurrentUser, @"Software\Sample", "Owner"));
            StringAssert.StartsWith(Path.GetTempPath(), ProfilePath);
        }
    }
}
