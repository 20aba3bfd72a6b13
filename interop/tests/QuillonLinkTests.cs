// IQuillonLink through the managed definitions, against the simulated handset.
using System.Threading;
using Handset.Testing;
using NUnit.Framework;

namespace Handset.Interop.Tests
{
    [TestFixture]
    public class QuillonLinkTests : ServerTest
    {
        [Test]
        public void SensorsSwitchAndReadBack()
        {
            IQuillonLink link = QuillonLink();
            uint result = 7, enable = 7;
            HandsetAssert.HResult(HResult.S_OK, link.SetSensor(4, 2, ref result), "SetSensor");
            Assert.AreEqual(1u, result, "SetSensor pResult");
            HandsetAssert.HResult(HResult.S_OK, link.GetSensor(4, ref enable, ref result), "GetSensor");
            Assert.AreEqual(2u, enable, "GetSensor pEnable");
            CollectionAssert.AreEqual(new[] { "[QL][COM_Sensor]Set type=4 enable=2", "[QL][COM_Sensor]Get type=4, bEnable=2",
                                "[COM_Sensor]Return to Managed code type=4 bIsEnable=2" }, TakeLines(), "lines");
        }

        [Test]
        public void AFailedSensorReadKeepsTheCallersPreset()
        {
            IQuillonLink link = QuillonLink();
            Phone.RemoveDevice("ZVU0:");
            uint result = 7, enable = 55;
            HandsetAssert.HResult(HResult.S_OK, link.GetSensor(1, ref enable, ref result), "GetSensor");
            Assert.AreEqual(0u, result, "pResult");
            Assert.AreEqual(55u, enable, "pEnable keeps the preset");
            // The server prints the word it left alone: the caller's preset in
            // this process; through the endpoint, whose call route takes no
            // presets, the endpoint's own (0xCDCDCDCD), though the caller's
            // variable keeps its value in both.
            string shown = Spawned ? "3452816845" : "55";
            CollectionAssert.AreEqual(new[] { "[QL][COM_Sensor]Failed to CreateFile-Get", "[COM_Sensor]Return to Managed code type=1 bIsEnable=" + shown },
                TakeLines(), "lines");
        }

        [Test]
        public void DeviceInformationFillsTheManagedRecord()
        {
            IQuillonLink link = QuillonLink();
            Phone.SetDword(RegistryRoot.CurrentUser, @"Software\Microsoft\Shell", "HasKeyboard", 0);
            uint error;
            var info = new DEVICE_INFO();
            HandsetAssert.HResult(HResult.S_OK, link.IOCTL_RegRead_DeviceInfo(out error, ref info), "DeviceInfo");
            Assert.AreEqual(0u, error, "pError");
            Assert.AreEqual(3u, info.dwDeviceType, "dwDeviceType");
            Assert.AreEqual(1u, info.dwCustomerType, "dwCustomerType");
            Assert.AreEqual(0u, info.dwHasKeyboard, "dwHasKeyboard (offset 8)");
            Assert.AreEqual(1u, info.dwHasDualSpeaker, "dwHasDualSpeaker (offset 12)");
        }

        [Test]
        public void AFailedOpenLeavesTheManagedRecordAlone()
        {
            IQuillonLink link = QuillonLink();
            Phone.RemoveDevice("ZVU0:");
            uint error;
            var info = new DEVICE_INFO { dwDeviceType = 9, dwCustomerType = 9, dwHasKeyboard = 9, dwHasDualSpeaker = 9 };
            HandsetAssert.HResult(HResult.S_FALSE, link.IOCTL_RegRead_DeviceInfo(out error, ref info), "DeviceInfo");
            Assert.AreEqual(1u, error, "pError");
            Assert.AreEqual(9u, info.dwDeviceType, "dwDeviceType untouched");
            Assert.AreEqual(9u, info.dwCustomerType, "dwCustomerType untouched");
            Assert.AreEqual(9u, info.dwHasKeyboard, "dwHasKeyboard untouched");
            Assert.AreEqual(9u, info.dwHasDualSpeaker, "dwHasDualSpeaker untouched");
        }

        [Test]
        public void TheSlideValueAndADriverErrorReadAsTwo()
        {
            IQuillonLink link = QuillonLink();
            uint error, value;
            Phone.SlideKeyboard(true);
            HandsetAssert.HResult(HResult.S_OK, link.IOCTL_RegRead_QWERTYSlide(out error, out value), "QWERTYSlide");
            Assert.AreEqual(1u, value, "pValue after a slide out");
            Phone.SetString(RegistryRoot.LocalMachine, @"System\CurrentControlSet\Keypad", "IsSlideOut", "not a number");
            HandsetAssert.HResult(HResult.S_OK, link.IOCTL_RegRead_QWERTYSlide(out error, out value), "QWERTYSlide");
            Assert.AreEqual(2u, error, "pError when the driver could not read the value");
            Assert.AreEqual(0u, value, "pValue");
        }

        [Test]
        public void DebugOutputPrintsTheTextAsItStands()
        {
            IQuillonLink link = QuillonLink();
            HandsetAssert.HResult(HResult.S_OK, link.DebugOutput("50% of %s and %d"), "DebugOutput");
            CollectionAssert.AreEqual(new[] { "50% of %s and %d" }, TakeLines(), "lines");
        }

        [Test]
        public void TheMonitorAcrossThreads()
        {
            IQuillonLink link = QuillonLink();
            uint error;
            HandsetAssert.HResult(HResult.S_OK, link.StartEvent(out error), "StartEvent");
            uint[] slideOut = { 9, 9 };
            int[] results = { -1, -1, -1 };
            Thread waiter = StartThread("waiter", () =>
            {
                uint err;
                results[0] = link.WaitEvent_QWERTY(out err, out slideOut[0]);
                results[1] = link.WaitEvent_QWERTY(out err, out slideOut[1]);
                uint ignored;
                results[2] = link.WaitEvent_QWERTY(out err, out ignored);  // released by EndEvent
            });
            Assert.DoesNotThrow(() => Phone.WaitForKeyRegistrations(1), "the monitor registered");
            Phone.SlideKeyboard(true);
            Assert.DoesNotThrow(() => Phone.WaitForKeyRegistrations(2), "the monitor registered again");
            Phone.SlideKeyboard(false);
            Assert.DoesNotThrow(() => Phone.WaitForKeyRegistrations(3), "the monitor waits a third time");
            HandsetAssert.HResult(HResult.S_OK, link.EndEvent(out error), "EndEvent");
            Assert.IsTrue(waiter.Join(10000), "the waiter was released");
            HandsetAssert.HResult(HResult.S_OK, results[0], "first wait");
            HandsetAssert.HResult(HResult.S_OK, results[1], "second wait");
            Assert.AreEqual(1u, slideOut[0], "first notice: out");
            Assert.AreEqual(0u, slideOut[1], "second notice: in");
            HandsetAssert.HResult(HResult.S_OK, results[2], "the stopped wait");
            // The stop ended the monitoring period.
            uint slide;
            HandsetAssert.HResult(HResult.S_FALSE, link.WaitEvent_QWERTY(out error, out slide), "a wait after the stop");
            Assert.AreEqual(1u, error, "pError");
        }
    }
}

namespace Handset.Interop.Tests
{
    // The same tests on a spawned handset: a difference between the doors fails one of them.
    [TestFixture, HandsetSpawned]
    public class SpawnedQuillonLinkTests : QuillonLinkTests
    {
    }
}
