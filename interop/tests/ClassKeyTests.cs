// Objects made from their class identifiers, as a handset application makes
// them: the class keys of the handset's registry lead to the modules, which
// stay loaded while objects live, and a profile without the keys is refused
// with the platform's code and the key's name.
using System;
using System.IO;
using System.Runtime.InteropServices;
using Handset.Interop.Simulation;

namespace Handset.Interop.Tests
{
    public static class ClassKeyTests
    {
        [Test]
        public static void TheClassKeysLeadToTheServersWhoseModulesAnswerForTheirObjects()
        {
            IQuillonLink link = Fixture.QuillonLink();
            Check.Equal(HResult.S_FALSE, ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink), "QuillonLink with an object alive");
            uint enable = 7, result = 7;
            Check.Equal(HResult.S_OK, link.GetSensor(1, ref enable, ref result), "GetSensor");
            Check.Equal(1u, result, "pResult");
            Fixture.Release(link);
            Check.Equal(HResult.S_OK, ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink), "QuillonLink after the release");
        }

        [Test]
        public static void AProfileWithoutTheClassKeysIsRefusedNamingTheKey()
        {
            string profile = Path.Combine(Path.GetTempPath(), "interop-no-class-keys-" + Guid.NewGuid().ToString("N") + ".reg");
            File.WriteAllText(profile, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Sample]\r\n\"Owner\"=\"Ada\"\r\n");
            try
            {
                SimulatedHandset.Stop();
                SimulatedHandset.Start(profile);
                foreach (Guid clsid in new[] { QuillonLinkIds.CLSID_QuillonLink, HivegateIds.CLSID_Hivegate })
                {
                    try
                    {
                        ComClass.Create<IQuillonLink>(clsid);
                        throw new CheckFailed("an object was made without its class key");
                    }
                    catch (COMException e)
                    {
                        Check.Equal(HResult.REGDB_E_CLASSNOTREG, e.ErrorCode, "HRESULT");
                        string key = @"HKEY_CLASSES_ROOT\CLSID\{" + clsid.ToString().ToUpperInvariant() + @"}\InprocServer32";
                        Check.True(e.Message.Contains(key), "the message names " + key + ": " + e.Message);
                        Check.True(e.Message.Contains("quillon_hivegate.reg"), "the message names the fragment: " + e.Message);
                    }
                }
            }
            finally
            {
                File.Delete(profile);
            }
        }
    }
}
