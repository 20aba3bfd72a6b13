// A managed application using both servers on the simulated handset: device
// information, the keyboard watched on a thread of its own while another
// slides it and ends the watch, registry values and a version. It makes its
// objects as a handset application does, from their class identifiers: the
// platform finds each server by its class key in the handset's registry.
//
// The first argument is the folder of the libraries, which the loader is
// given (LD_LIBRARY_PATH); the platform loads the servers from beside itself.
//
// With --wait-for-slide it only watches the keyboard until someone outside
// slides it out (for instance "handset ctl URL slide out", with the handset
// started under HANDSET_CONTROL), at most a minute.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Handset.Interop;
using Handset.Interop.Simulation;

static class Sample
{
    static int Main(string[] args)
    {
        if (args.Length > 1 && args[1] == "--wait-for-slide") return WaitForSlide();
        SimulatedHandset.Start();
        IQuillonLink link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
        IHivegate gate = ComClass.Create<IHivegate>(HivegateIds.CLSID_Hivegate);

        uint error;
        var info = new DEVICE_INFO();
        link.IOCTL_RegRead_DeviceInfo(out error, ref info);
        Console.WriteLine("device type {0}, customer {1}, keyboard {2}, dual speaker {3}",
            info.dwDeviceType, info.dwCustomerType, info.dwHasKeyboard, info.dwHasDualSpeaker);

        // The keyboard monitor: one thread waits, this one slides and stops.
        link.StartEvent(out error);
        var watcher = new Thread(() =>
        {
            for (;;)
            {
                uint err, slideOut;
                int hr = link.WaitEvent_QWERTY(out err, out slideOut);
                if (hr != HResult.S_OK || stopping) break;
                Console.WriteLine("watcher: keyboard {0}", slideOut == 1 ? "out" : "in");
                lock (seen) { slides++; Monitor.PulseAll(seen); }
            }
        });
        watcher.Start();
        foreach (int slide in new[] { 1, 0 })
        {
            SimulatedHandset.WaitForRegistrations(1);
            lock (seen)
            {
                int before = slides;
                SimulatedHandset.handset_slide_keyboard(slide);
                while (slides == before) Monitor.Wait(seen, 5000);
            }
        }
        // Stop once the watcher waits again, so that its wait consumes the stop.
        SimulatedHandset.WaitForRegistrations(3);
        stopping = true;
        link.EndEvent(out error);
        watcher.Join();

        uint result = 0;
        int count;
        gate.Initialize(out count);
        gate.RegistrySetString(HivegateIds.HKEY_CURRENT_USER, @"Software\Sample", "Owner", "Ada", ref result);
        var text = new StringBuilder(HivegateIds.TextCapacity);
        gate.RegistryGetString(HivegateIds.HKEY_CURRENT_USER, @"Software\Sample", "Owner", text, ref result);
        Console.WriteLine("registry: Owner = {0} (result {1})", text, result);
        gate.Uninitialize(out count);
        var version = new StringBuilder(HivegateIds.TextCapacity);
        gate.GetVersionInfo("Radio", version, ref result);
        Console.WriteLine("version: Radio = {0}", version);

        Marshal.FinalReleaseComObject(link);
        Marshal.FinalReleaseComObject(gate);
        bool unloadable = ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink) == HResult.S_OK &&
                          ComClass.CanUnloadNow(HivegateIds.CLSID_Hivegate) == HResult.S_OK;
        Console.WriteLine("both servers can unload: {0}", unloadable);
        ComClass.FreeUnusedLibraries();
        SimulatedHandset.Stop();
        return unloadable && slides == 2 ? 0 : 1;
    }

    static int WaitForSlide()
    {
        SimulatedHandset.Start();
        IQuillonLink link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
        uint error, slideOut = 0;
        link.StartEvent(out error);
        bool slid = false;
        var watcher = new Thread(() =>
        {
            uint err;
            int hr = link.WaitEvent_QWERTY(out err, out slideOut);
            slid = hr == HResult.S_OK && !stopping;
        });
        watcher.Start();
        Console.WriteLine("watcher: waiting for the keyboard to slide");
        if (!watcher.Join(60000))
        {
            stopping = true;
            link.EndEvent(out error);
            watcher.Join();
        }
        Console.WriteLine(slid ? "watcher: keyboard {0}" : "watcher: no slide", slideOut == 1 ? "out" : "in");
        link.EndEvent(out error);
        Marshal.FinalReleaseComObject(link);
        SimulatedHandset.Stop();
        return slid && slideOut == 1 ? 0 : 1;
    }

    static readonly object seen = new object();
    static int slides;
    static volatile bool stopping;
}
