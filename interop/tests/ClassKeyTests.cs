// Objects made from their class identifiers, as a handset application makes
// them: the class keys of the handset's registry lead to the modules, which
// stay loaded while objects live, and a profile without the keys is refused
// with the platform's code and the key's name.
using System;
using System.Runtime.InteropServices;
using Handset.Testing;
using NUnit.Framework;

namespace Handset.Interop.Tests
{
    [TestFixture]
    public class ClassKeyTests : ServerTest
    {
        [Test]
        public void TheClassKeysLeadToTheServersWhoseModulesAnswerForTheirObjects()
        {
            IQuillonLink link = QuillonLink();
            HandsetAssert.HResult(HResult.S_FALSE, ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink), "QuillonLink with an object alive");
            uint enable = 7, result = 7;
            HandsetAssert.HResult(HResult.S_OK, link.GetSensor(1, ref enable, ref result), "GetSensor");
            Assert.AreEqual(1u, result, "pResult");
            Release(link);
            HandsetAssert.HResult(HResult.S_OK, ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink), "QuillonLink after the release");
        }

        [Test, HandsetProfile("profiles/no-class-keys.reg")]
        public void AProfileWithoutTheClassKeysIsRefusedNamingTheKey()
        {
            foreach (Guid clsid in new[] { QuillonLinkIds.CLSID_QuillonLink, HivegateIds.CLSID_Hivegate })
            {
                var e = Assert.Throws<COMException>(() => Create<IQuillonLink>(clsid), "an object was made without its class key");
                HandsetAssert.HResult(HResult.REGDB_E_CLASSNOTREG, e.ErrorCode, "HRESULT");
                string key = @"HKEY_CLASSES_ROOT\CLSID\{" + clsid.ToString().ToUpperInvariant() + @"}\InprocServer32";
                StringAssert.Contains(key, e.Message, "the message names " + key);
                StringAssert.Contains("quillon_hivegate.reg", e.Message, "the message names the fragment");
            }
        }
    }
}
