// NUnit tests of the sample application, as a handset application's
// developer writes them: each class derives from HandsetTest, so each test
// runs on a fresh simulated handset, makes the servers' objects as the
// application does, and drives the hardware through Phone. A test that fails
// shows the handset's debug lines and what it changed in the registry.
using System.Collections.Generic;
using Handset.Interop;
using Handset.Testing;
using NUnit.Framework;

namespace Sample.Tests
{
    [TestFixture]
    public class DeviceReportTests : HandsetTest
    {
        [Test]
        public void DescribesTheDefaultHandset()
        {
            Assert.AreEqual("device type 3, customer 1, keyboard 1, dual speaker 1", DeviceReport.Describe(QuillonLink()));
        }

        // The profile template lies beside this file; the test runs on a copy.
        [Test, HandsetProfile("travel-phone.reg")]
        public void DescribesATravelPhoneWithoutAKeyboard()
        {
            Assert.AreEqual("device type 5, customer 2, keyboard 0, dual speaker 0", DeviceReport.Describe(QuillonLink()));
        }

        [Test]
        public void FollowsTheRegistry()
        {
            Phone.SetDword(RegistryRoot.CurrentUser, @"Software\Microsoft\Shell", "HasKeyboard", 0);
            Phone.SetDword(RegistryRoot.LocalMachine, @"Software\Zorvane\APP_CUST", "DeviceType", 7);
            Assert.AreEqual("device type 7, customer 1, keyboard 0, dual speaker 1", DeviceReport.Describe(QuillonLink()));
        }
    }

    [TestFixture]
    public class KeyboardWatcherTests : HandsetTest
    {
        [Test]
        public void SeesTheKeyboardSlideOutAndIn()
        {
            var watcher = new KeyboardWatcher(QuillonLink());
            watcher.Start();
            // Slide once the watcher waits: the keypad counts each of its waits.
            Phone.WaitForKeyRegistrations(1);
            Phone.SlideKeyboard(true);
            Assert.IsTrue(watcher.WaitForSlides(1, 5000), "the watcher saw the slide out");
            Phone.WaitForKeyRegistrations(2);
            Phone.SlideKeyboard(false);
            Assert.IsTrue(watcher.WaitForSlides(2, 5000), "the watcher saw the slide in");
            Phone.WaitForKeyRegistrations(3);
            Assert.IsTrue(watcher.Stop(), "the watcher ended");
            CollectionAssert.AreEqual(new[] { true, false }, watcher.Slides);
        }

        [Test]
        public void WithoutTheKeypadDriverThereIsNothingToWatch()
        {
            Phone.RemoveDevice("KBD1:");
            var watcher = new KeyboardWatcher(QuillonLink());
            watcher.Start();
            Assert.IsTrue(watcher.Stop(), "the watcher ended at once");
            CollectionAssert.IsEmpty(watcher.Slides);
        }
    }

    [TestFixture]
    public class OwnerSettingTests : HandsetTest
    {
        IHivegate gate;

        // A fixture's own SetUp runs after HandsetTest's: the handset is up.
        [SetUp]
        public void InitializeHivegate()
        {
            gate = Hivegate();
            int count;
            HandsetAssert.HResult(HResult.S_OK, gate.Initialize(out count), "Initialize");
        }

        [TearDown]
        public void UninitializeHivegate()
        {
            int count;
            gate.Uninitialize(out count);
        }

        [Test]
        public void WritesTheOwnerIntoTheRegistry()
        {
            Assert.IsTrue(OwnerSetting.Write(gate, "Grace"));
            Assert.AreEqual("Grace", Phone.GetString(RegistryRoot.CurrentUser, OwnerSetting.Key, OwnerSetting.Name));
        }

        [Test, HandsetProfile("travel-phone.reg")]
        public void ReadsTheOwnerOfTheProfile()
        {
            uint result;
            Assert.AreEqual("Lin", OwnerSetting.Read(gate, out result));
            Assert.AreEqual(1u, result);
        }

        [Test]
        public void ReadsNothingWhereNoOwnerIsSet()
        {
            uint result;
            Assert.AreEqual("", OwnerSetting.Read(gate, out result));
            Assert.AreEqual(0u, result, "pResult: no such value");
        }
    }

    [TestFixture]
    public class VersionsTests : HandsetTest
    {
        [TestCase(null, "RADIO 7.12.2.8", TestName = "the version driver answers")]
        [TestCase("\\ZVV0:", "RADIO 7.12.2.8", TestName = "the registry driver answers without it")]
        public void TheRadioVersion(string deviceTakenAway, string expected)
        {
            if (deviceTakenAway != null) Phone.RemoveDevice(deviceTakenAway);
            Assert.AreEqual(expected, Versions.Radio(Hivegate()));
        }

        [Test, HandsetProfile("travel-phone.reg")]
        public void TheRadioVersionOfTheProfile()
        {
            Assert.AreEqual("RADIO 8.0.1.2", Versions.Radio(Hivegate()));
        }
    }

    // The same tests on a handset in a child process ("handset serve",
    // found through HANDSET_COMMAND): the sample's code runs unchanged on the
    // objects the fixture gives, which reach the servers over the endpoint.
    [TestFixture, HandsetSpawned]
    public class SpawnedKeyboardWatcherTests : KeyboardWatcherTests
    {
    }

    [TestFixture, HandsetSpawned]
    public class SpawnedOwnerSettingTests : OwnerSettingTests
    {
    }
}
