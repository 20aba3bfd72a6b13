// IHivegate through the managed definitions, against the simulated handset.
using System.Text;
using Handset.Interop.Simulation;

namespace Handset.Interop.Tests
{
    public static class HivegateTests
    {
        const uint HKCU = HivegateIds.HKEY_CURRENT_USER;

        static IHivegate Ready()
        {
            IHivegate gate = Fixture.Hivegate();
            int count;
            Check.Equal(HResult.S_OK, gate.Initialize(out count), "Initialize");
            Check.Equal(1, count, "pCount");
            return gate;
        }

        static void Done(IHivegate gate)
        {
            int count;
            gate.Uninitialize(out count);
            Check.Equal(0, count, "pCount after Uninitialize");
        }

        [Test]
        public static void TheGateKeepsThePresetsBeforeInitialize()
        {
            IHivegate gate = Fixture.Hivegate();
            uint value = 5, result = 6;
            Check.Equal(HResult.E_FAIL, gate.RegistryGetDword(2, @"Software\Zorvane\APP_CUST", "DeviceType", ref value, ref result), "before Initialize");
            Check.Equal(5u, value, "pValue");
            Check.Equal(6u, result, "pResult");
        }

        [Test]
        public static void NumbersAndTextsGoAndComeBack()
        {
            IHivegate gate = Ready();
            uint value = 0, result = 0;
            Check.Equal(HResult.S_OK, gate.RegistrySetDword(HKCU, @"Software\Managed", "N", 0xFFFFFFFE, ref result), "SetDword");
            Check.Equal(1u, result, "SetDword pResult");
            Check.Equal(HResult.S_OK, gate.RegistryGetDword(HKCU, @"Software\Managed", "N", ref value, ref result), "GetDword");
            Check.Equal(0xFFFFFFFEu, value, "pValue");
            Check.Equal(HResult.S_OK, gate.RegistrySetString(HKCU, @"Software\Managed", "S", "h\u00e9llo", ref result), "SetString");
            var text = new StringBuilder(HivegateIds.TextCapacity);
            Check.Equal(HResult.S_OK, gate.RegistryGetString(HKCU, @"Software\Managed", "S", text, ref result), "GetString");
            Check.Equal("h\u00e9llo", text.ToString(), "pszValue");
            result = 9;
            value = 9;
            gate.RegistryGetDword(HKCU, @"Software\Managed", "Missing", ref value, ref result);
            Check.Equal(0u, result, "pResult for a missing value");
            Check.Equal(9u, value, "pValue keeps the preset");
            Check.Equal("E:RegistryGetDword Error code = 2", Fixture.Traces()[0], "trace");
            Done(gate);
        }

        [Test]
        public static void TextsOf256UnitsPass257AreRefused()
        {
            IHivegate gate = Ready();
            uint result = 9;
            Check.Equal(HResult.S_OK, gate.RegistrySetString(HKCU, new string('k', 256), new string('n', 256), new string('v', 256), ref result), "256 units");
            Check.Equal(1u, result, "accepted");
            foreach (int which in new[] { 0, 1, 2 })
            {
                result = 9;
                string k = which == 0 ? new string('k', 257) : "k", n = which == 1 ? new string('n', 257) : "n",
                       v = which == 2 ? new string('v', 257) : "v";
                Check.Equal(HResult.S_OK, gate.RegistrySetString(HKCU, k, n, v, ref result), "257 units");
                Check.Equal(9u, result, "refused: pResult keeps the preset");
            }
            Check.Equal(0, Fixture.Lines().Count, "a refusal writes no trace");
            Done(gate);
        }

        [Test]
        public static void TextReadsAndSearchKeysAtTheir259And260UnitBounds()
        {
            IHivegate gate = Ready();
            SimulatedHandset.handset_set_string(HKCU, @"Software\Managed", "Long", new string('x', 259));
            var text = new StringBuilder(HivegateIds.TextCapacity);
            uint result = 0;
            gate.RegistryGetString(HKCU, @"Software\Managed", "Long", text, ref result);
            Check.Equal(259, text.Length, "a 259-unit value comes back whole");
            Done(gate);
            Fixture.Lines();
            foreach (int length in new[] { 259, 260 })
            {
                var data = new StringBuilder(HivegateIds.TextCapacity);
                result = 0;
                gate.GetVersionInfo(new string('r', length), data, ref result);
                string sent = Fixture.Traces()[1];
                Check.Equal("E:GetVersionInfo, VerInfo.szSearchKey = " + new string('r', 259) + ".", sent, "key of " + length + " units");
                Check.Equal(0u, result, "an unknown key is not answered");
            }
        }

        [Test]
        public static void VersionsWithAndWithoutTheVersionDriver()
        {
            IHivegate gate = Fixture.Hivegate();
            var data = new StringBuilder(HivegateIds.TextCapacity);
            uint result = 0;
            Check.Equal(HResult.S_OK, gate.GetVersionInfo("OS", data, ref result), "GetVersionInfo");
            Check.Equal("OS 7.0.7004", data.ToString(), "pszData");
            Check.Lines(new[] { "E:++GetVersionInfo.", "E:GetVersionInfo, VerInfo.szSearchKey = OS.", "E:GetVersionInfo, pszData = OS 7.0.7004.", "E:--GetVersionInfo." },
                Fixture.Traces(), "traces");
            SimulatedHandset.handset_remove_device("\\ZVV0:");
            result = 7;
            data = new StringBuilder(HivegateIds.TextCapacity);
            gate.GetVersionInfo("Nothing", data, ref result);
            Check.Equal(7u, result, "pResult is never cleared");
            gate.GetVersionInfo("Radio", data, ref result);
            Check.Equal("RADIO 7.12.2.8", data.ToString(), "through the fallback");
            uint value;
            Check.Equal(HResult.S_OK, gate.QueryDriverDword(out value), "QueryDriverDword");
            Check.Equal(0x00070002u, value, "pValue");
        }

        [Test]
        public static void ApplicationsAreCheckedAndLaunched()
        {
            IHivegate gate = Fixture.Hivegate();
            uint exist = 9, result = 9;
            gate.IsAPNeedUpdate("Camera", ref exist);
            Check.Equal(1u, exist, "Camera exists");
            gate.IsAPNeedUpdate("Solitaire", ref exist);
            Check.Equal(0u, exist, "Solitaire does not");
            gate.LaunchAP("Camera", ref result);
            Check.Equal(1u, result, "launched");
            Check.Equal(1u, SimulatedHandset.handset_launch_count("Camera"), "the launch was recorded");
            result = 9;
            gate.LaunchAP("Solitaire", ref result);
            Check.Equal(9u, result, "a failed launch leaves pResult");
        }
    }
}
