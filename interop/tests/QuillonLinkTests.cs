// IQuillonLink through the managed definitions, against the simulated handset.
using System.Threading;
using Handset.Interop.Simulation;

namespace Handset.Interop.Tests
{
    public static class QuillonLinkTests
    {
        [Test]
        public static void SensorsSwitchAndReadBack()
        {
            IQuillonLink link = Fixture.QuillonLink();
            uint result = 7, enable = 7;
            Check.Equal(HResult.S_OK, link.SetSensor(4, 2, ref result), "SetSensor");
            Check.Equal(1u, result, "SetSensor pResult");
            Check.Equal(HResult.S_OK, link.GetSensor(4, ref enable, ref result), "GetSensor");
            Check.Equal(2u, enable, "GetSensor pEnable");
            Check.Lines(new[] { "[QL][COM_Sensor]Set type=4 enable=2", "[QL][COM_Sensor]Get type=4, bEnable=2",
                                "[COM_Sensor]Return to Managed code type=4 bIsEnable=2" }, Fixture.Lines(), "lines");
        }

        [Test]
        public static void AFailedSensorReadKeepsTheCallersPreset()
        {
            IQuillonLink link = Fixture.QuillonLink();
            SimulatedHandset.handset_remove_device("ZVU0:");
            uint result = 7, enable = 55;
            Check.Equal(HResult.S_OK, link.GetSensor(1, ref enable, ref result), "GetSensor");
            Check.Equal(0u, result, "pResult");
            Check.Equal(55u, enable, "pEnable keeps the preset");
            Check.Lines(new[] { "[QL][COM_Sensor]Failed to CreateFile-Get", "[COM_Sensor]Return to Managed code type=1 bIsEnable=55" },
                Fixture.Lines(), "lines");
        }

        [Test]
        public static void DeviceInformationFillsTheManagedRecord()
        {
            IQuillonLink link = Fixture.QuillonLink();
            SimulatedHandset.handset_set_dword(1, @"Software\Microsoft\Shell", "HasKeyboard", 0);
            uint error;
            var info = new DEVICE_INFO();
            Check.Equal(HResult.S_OK, link.IOCTL_RegRead_DeviceInfo(out error, ref info), "DeviceInfo");
            Check.Equal(0u, error, "pError");
            Check.Equal(3u, info.dwDeviceType, "dwDeviceType");
            Check.Equal(1u, info.dwCustomerType, "dwCustomerType");
            Check.Equal(0u, info.dwHasKeyboard, "dwHasKeyboard (offset 8)");
            Check.Equal(1u, info.dwHasDualSpeaker, "dwHasDualSpeaker (offset 12)");
        }

        [Test]
        public static void AFailedOpenLeavesTheManagedRecordAlone()
        {
            IQuillonLink link = Fixture.QuillonLink();
            SimulatedHandset.handset_remove_device("ZVU0:");
            uint error;
            var info = new DEVICE_INFO { dwDeviceType = 9, dwCustomerType = 9, dwHasKeyboard = 9, dwHasDualSpeaker = 9 };
            Check.Equal(HResult.S_FALSE, link.IOCTL_RegRead_DeviceInfo(out error, ref info), "DeviceInfo");
            Check.Equal(1u, error, "pError");
            Check.Equal(9u, info.dwDeviceType, "dwDeviceType untouched");
            Check.Equal(9u, info.dwCustomerType, "dwCustomerType untouched");
            Check.Equal(9u, info.dwHasKeyboard, "dwHasKeyboard untouched");
            Check.Equal(9u, info.dwHasDualSpeaker, "dwHasDualSpeaker untouched");
        }

        [Test]
        public static void TheSlideValueAndADriverErrorReadAsTwo()
        {
            IQuillonLink link = Fixture.QuillonLink();
            uint error, value;
            SimulatedHandset.handset_slide_keyboard(1);
            Check.Equal(HResult.S_OK, link.IOCTL_RegRead_QWERTYSlide(out error, out value), "QWERTYSlide");
            Check.Equal(1u, value, "pValue after a slide out");
            SimulatedHandset.handset_set_string(2, @"System\CurrentControlSet\Keypad", "IsSlideOut", "not a number");
            Check.Equal(HResult.S_OK, link.IOCTL_RegRead_QWERTYSlide(out error, out value), "QWERTYSlide");
            Check.Equal(2u, error, "pError when the driver could not read the value");
            Check.Equal(0u, value, "pValue");
        }

        [Test]
        public static void DebugOutputPrintsTheTextAsItStands()
        {
            IQuillonLink link = Fixture.QuillonLink();
            Check.Equal(HResult.S_OK, link.DebugOutput("50% of %s and %d"), "DebugOutput");
            Check.Lines(new[] { "50% of %s and %d" }, Fixture.Lines(), "lines");
        }

        [Test]
        public static void TheMonitorAcrossThreads()
        {
            IQuillonLink link = Fixture.QuillonLink();
            uint error;
            Check.Equal(HResult.S_OK, link.StartEvent(out error), "StartEvent");
            uint[] slideOut = { 9, 9 };
            int[] results = { -1, -1, -1 };
            var waiter = new Thread(() =>
            {
                uint err;
                results[0] = link.WaitEvent_QWERTY(out err, out slideOut[0]);
                results[1] = link.WaitEvent_QWERTY(out err, out slideOut[1]);
                uint ignored;
                results[2] = link.WaitEvent_QWERTY(out err, out ignored);  // released by EndEvent
            });
            waiter.Start();
            Check.True(SimulatedHandset.WaitForRegistrations(1), "the monitor registered");
            SimulatedHandset.handset_slide_keyboard(1);
            Check.True(SimulatedHandset.WaitForRegistrations(2), "the monitor registered again");
            SimulatedHandset.handset_slide_keyboard(0);
            Check.True(SimulatedHandset.WaitForRegistrations(3), "the monitor waits a third time");
            Check.Equal(HResult.S_OK, link.EndEvent(out error), "EndEvent");
            Check.True(waiter.Join(10000), "the waiter was released");
            Check.Equal(HResult.S_OK, results[0], "first wait");
            Check.Equal(1u, slideOut[0], "first notice: out");
            Check.Equal(0u, slideOut[1], "second notice: in");
            Check.Equal(HResult.S_OK, results[2], "the stopped wait");
            // The stop ended the monitoring period.
            uint slide;
            Check.Equal(HResult.S_FALSE, link.WaitEvent_QWERTY(out error, out slide), "a wait after the stop");
            Check.Equal(1u, error, "pError");
        }
    }
}
