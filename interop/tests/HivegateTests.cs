// IHivegate through the managed definitions, against the simulated handset.
using System.Linq;
using System.Text;
using Handset.Testing;
using NUnit.Framework;

namespace Handset.Interop.Tests
{
    [TestFixture]
    public class HivegateTests : ServerTest
    {
        const uint HKCU = HivegateIds.HKEY_CURRENT_USER;

        IHivegate Ready()
        {
            IHivegate gate = Hivegate();
            int count;
            HandsetAssert.HResult(HResult.S_OK, gate.Initialize(out count), "Initialize");
            Assert.AreEqual(1, count, "pCount");
            return gate;
        }

        void Done(IHivegate gate)
        {
            int count;
            gate.Uninitialize(out count);
            Assert.AreEqual(0, count, "pCount after Uninitialize");
        }

        [Test]
        public void InitializeAndUninitializeCountTheClientsCalls()
        {
            IHivegate gate = Hivegate();
            int[] counts = new int[5];
            int[] results = new int[5];
            results[0] = gate.Initialize(out counts[0]);
            results[1] = gate.Initialize(out counts[1]);
            results[2] = gate.Uninitialize(out counts[2]);
            results[3] = gate.Uninitialize(out counts[3]);
            results[4] = gate.Uninitialize(out counts[4]);
            CollectionAssert.AreEqual(new[] { 1, 2, 1, 0, -1 }, counts, "pCount: one Uninitialize too many goes below 0");
            CollectionAssert.AreEqual(new[] { HResult.S_OK, HResult.S_OK, HResult.S_OK, HResult.S_OK, HResult.S_OK }, results, "HRESULTs");
        }

        [Test]
        public void RegistryMethodsAnswerThroughAFailingDriver()
        {
            IHivegate gate = Ready();
            Phone.SetFault("\\ZVR0:", error: 31);
            uint value = 5, result = 6;
            HandsetAssert.HResult(HResult.S_OK, gate.RegistryGetDword(2, @"Software\Zorvane\APP_CUST", "DeviceType", ref value, ref result), "GetDword");
            Assert.AreEqual(0u, result, "pResult");
            Assert.AreEqual(5u, value, "pValue keeps the preset");
            Assert.AreEqual("E:RegistryGetDword Error code = 0", Traces().Last(), "trace");
            Done(gate);
        }

        [Test]
        public void NumbersAndTextsGoAndComeBack()
        {
            IHivegate gate = Ready();
            uint value = 0, result = 0;
            HandsetAssert.HResult(HResult.S_OK, gate.RegistrySetDword(HKCU, @"Software\Managed", "N", 0xFFFFFFFE, ref result), "SetDword");
            Assert.AreEqual(1u, result, "SetDword pResult");
            HandsetAssert.HResult(HResult.S_OK, gate.RegistryGetDword(HKCU, @"Software\Managed", "N", ref value, ref result), "GetDword");
            Assert.AreEqual(0xFFFFFFFEu, value, "pValue");
            HandsetAssert.HResult(HResult.S_OK, gate.RegistrySetString(HKCU, @"Software\Managed", "S", "h\u00e9llo", ref result), "SetString");
            var text = new StringBuilder(HivegateIds.TextCapacity);
            HandsetAssert.HResult(HResult.S_OK, gate.RegistryGetString(HKCU, @"Software\Managed", "S", text, ref result), "GetString");
            Assert.AreEqual("h\u00e9llo", text.ToString(), "pszValue");
            result = 9;
            value = 9;
            gate.RegistryGetDword(HKCU, @"Software\Managed", "Missing", ref value, ref result);
            Assert.AreEqual(0u, result, "pResult for a missing value");
            Assert.AreEqual(9u, value, "pValue keeps the preset");
            Assert.AreEqual("E:RegistryGetDword Error code = 2", Traces()[0], "trace");
            Done(gate);
        }

        [Test]
        public void TextsOf256UnitsPass257AreRefused()
        {
            IHivegate gate = Ready();
            uint result = 9;
            HandsetAssert.HResult(HResult.S_OK, gate.RegistrySetString(HKCU, new string('k', 256), new string('n', 256), new string('v', 256), ref result), "256 units");
            Assert.AreEqual(1u, result, "accepted");
            foreach (int which in new[] { 0, 1, 2 })
            {
                result = 9;
                string k = which == 0 ? new string('k', 257) : "k", n = which == 1 ? new string('n', 257) : "n",
                       v = which == 2 ? new string('v', 257) : "v";
                HandsetAssert.HResult(HResult.S_OK, gate.RegistrySetString(HKCU, k, n, v, ref result), "257 units");
                Assert.AreEqual(9u, result, "refused: pResult keeps the preset");
            }
            Assert.AreEqual(0, TakeLines().Count, "a refusal writes no trace");
            Done(gate);
        }

        [Test]
        public void TextReadsAndSearchKeysAtTheir259And260UnitBounds()
        {
            IHivegate gate = Ready();
            Phone.SetString(RegistryRoot.CurrentUser, @"Software\Managed", "Long", new string('x', 259));
            var text = new StringBuilder(HivegateIds.TextCapacity);
            uint result = 0;
            gate.RegistryGetString(HKCU, @"Software\Managed", "Long", text, ref result);
            Assert.AreEqual(259, text.Length, "a 259-unit value comes back whole");
            Done(gate);
            TakeLines();
            foreach (int length in new[] { 259, 260 })
            {
                var data = new StringBuilder(HivegateIds.TextCapacity);
                result = 0;
                gate.GetVersionInfo(new string('r', length), data, ref result);
                string sent = Traces()[1];
                Assert.AreEqual("E:GetVersionInfo, VerInfo.szSearchKey = " + new string('r', 259) + ".", sent, "key of " + length + " units");
                Assert.AreEqual(0u, result, "an unknown key is not answered");
            }
        }

        [Test]
        public void VersionsWithAndWithoutTheVersionDriver()
        {
            IHivegate gate = Hivegate();
            var data = new StringBuilder(HivegateIds.TextCapacity);
            uint result = 0;
            HandsetAssert.HResult(HResult.S_OK, gate.GetVersionInfo("OS", data, ref result), "GetVersionInfo");
            Assert.AreEqual("OS 7.0.7004", data.ToString(), "pszData");
            CollectionAssert.AreEqual(new[] { "E:++GetVersionInfo.", "E:GetVersionInfo, VerInfo.szSearchKey = OS.", "E:GetVersionInfo, pszData = OS 7.0.7004.", "E:--GetVersionInfo." },
                Traces(), "traces");
            Phone.RemoveDevice("\\ZVV0:");
            result = 7;
            data = new StringBuilder(HivegateIds.TextCapacity);
            gate.GetVersionInfo("Nothing", data, ref result);
            Assert.AreEqual(7u, result, "pResult is never cleared");
            gate.GetVersionInfo("Radio", data, ref result);
            Assert.AreEqual("RADIO 7.12.2.8", data.ToString(), "through the fallback");
            uint value;
            HandsetAssert.HResult(HResult.S_OK, gate.QueryDriverDword(out value), "QueryDriverDword");
            Assert.AreEqual(0x00070002u, value, "pValue");
        }

        [Test]
        public void ApplicationsAreCheckedAndLaunched()
        {
            IHivegate gate = Hivegate();
            uint exist = 9, result = 9;
            gate.IsAPNeedUpdate("Camera", ref exist);
            Assert.AreEqual(1u, exist, "Camera exists");
            gate.IsAPNeedUpdate("Solitaire", ref exist);
            Assert.AreEqual(0u, exist, "Solitaire does not");
            gate.LaunchAP("Camera", ref result);
            Assert.AreEqual(1u, result, "launched");
            Assert.AreEqual(1u, Phone.LaunchCount("Camera"), "the launch was recorded");
            result = 9;
            gate.LaunchAP("Solitaire", ref result);
            Assert.AreEqual(9u, result, "a failed launch leaves pResult");
        }
    }
}

namespace Handset.Interop.Tests
{
    [TestFixture, HandsetSpawned]
    public class SpawnedHivegateTests : HivegateTests
    {
    }

    // Hivegate before its Initialize, in this process only: a spawned
    // handset's endpoint holds an Initialize of its own while its client
    // holds none, so that its registry methods answer without one.
    [TestFixture]
    public class HivegateBeforeInitializeTests : HandsetTest
    {
        [Test]
        public void TheGateKeepsThePresetsBeforeInitialize()
        {
            IHivegate gate = Hivegate();
            uint value = 5, result = 6;
            HandsetAssert.HResult(HResult.E_FAIL, gate.RegistryGetDword(2, @"Software\Zorvane\APP_CUST", "DeviceType", ref value, ref result), "before Initialize");
            Assert.AreEqual(5u, value, "pValue");
            Assert.AreEqual(6u, result, "pResult");
        }
    }
}
