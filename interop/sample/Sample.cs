// A managed application using both servers on the simulated handset: device
// information, the keyboard watched on a thread of its own while another
// slides it and ends the watch, registry values and a version. It makes its
// objects as a handset application does, from their class identifiers: the
// platform finds each server by its class key in the handset's registry.
// The application's parts (DeviceReport, KeyboardWatcher, OwnerSetting,
// Versions) are public, so that its NUnit tests (tests/) call them.
//
// The first argument is the folder of the libraries, which the loader is
// given (LD_LIBRARY_PATH); the platform loads the servers from beside itself.
//
// With --wait-for-slide it only watches the keyboard until someone outside
// slides it out (for instance "handset ctl URL slide out", with the handset
// started under HANDSET_CONTROL), at most a minute.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Handset.Interop;
using Handset.Interop.Simulation;

// One line on the device: "device type 3, customer 1, keyboard 1, dual speaker 1".
public static class DeviceReport
{
    public static string Describe(IQuillonLink link)
    {
        uint error;
        var info = new DEVICE_INFO();
        link.IOCTL_RegRead_DeviceInfo(out error, ref info);
        return string.Format("device type {0}, customer {1}, keyboard {2}, dual speaker {3}",
            info.dwDeviceType, info.dwCustomerType, info.dwHasKeyboard, info.dwHasDualSpeaker);
    }
}

// The keyboard monitor: StartEvent, then a thread of its own waiting in
// WaitEvent_QWERTY until Stop, which ends the watch with EndEvent.
public sealed class KeyboardWatcher
{
    readonly IQuillonLink link;
    readonly object seen = new object();
    readonly List<bool> slides = new List<bool>();
    Thread thread;
    volatile bool stopping;

    // Called on the watcher's thread at each slide: true for out.
    public event Action<bool> Slid;

    public KeyboardWatcher(IQuillonLink link)
    {
        if (link == null) throw new ArgumentNullException("link");
        this.link = link;
    }

    public void Start()
    {
        if (thread != null) throw new InvalidOperationException("the watcher runs already");
        uint error;
        link.StartEvent(out error);
        thread = new Thread(Watch) { IsBackground = true, Name = "keyboard watcher" };
        thread.Start();
    }

    void Watch()
    {
        for (;;)
        {
            uint err, slideOut;
            int hr = link.WaitEvent_QWERTY(out err, out slideOut);
            if (hr != HResult.S_OK || stopping) break;
            Action<bool> slid = Slid;
            if (slid != null) slid(slideOut == 1);
            lock (seen)
            {
                slides.Add(slideOut == 1);
                Monitor.PulseAll(seen);
            }
        }
    }

    // The slides seen so far, true for out.
    public IList<bool> Slides { get { lock (seen) return slides.ToArray(); } }

    // Waits until the watcher has seen `count` slides; false when it has not in time.
    public bool WaitForSlides(int count, int timeoutMs)
    {
        DateTime deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
        lock (seen)
        {
            while (slides.Count < count)
            {
                int left = (int)(deadline - DateTime.UtcNow).TotalMilliseconds;
                if (left <= 0) return false;
                Monitor.Wait(seen, left);
            }
        }
        return true;
    }

    // Ends the watch. Call it while the watcher waits, so that its wait
    // consumes the stop; true when the thread has ended.
    public bool Stop(int timeoutMs = 10000)
    {
        if (thread == null) return true;
        stopping = true;
        uint error;
        link.EndEvent(out error);
        return thread.Join(timeoutMs);
    }
}

// The phone's owner, HKEY_CURRENT_USER\Software\Sample "Owner", through an
// initialized Hivegate.
public static class OwnerSetting
{
    public const string Key = @"Software\Sample";
    public const string Name = "Owner";

    // True when the registry took it.
    public static bool Write(IHivegate gate, string owner)
    {
        uint result = 0;
        gate.RegistrySetString(HivegateIds.HKEY_CURRENT_USER, Key, Name, owner, ref result);
        return result == 1;
    }

    public static string Read(IHivegate gate, out uint result)
    {
        result = 0;
        var text = new StringBuilder(HivegateIds.TextCapacity);
        gate.RegistryGetString(HivegateIds.HKEY_CURRENT_USER, Key, Name, text, ref result);
        return text.ToString();
    }
}

public static class Versions
{
    // The radio's version text, "" when no driver answers.
    public static string Radio(IHivegate gate)
    {
        uint result = 0;
        var version = new StringBuilder(HivegateIds.TextCapacity);
        gate.GetVersionInfo("Radio", version, ref result);
        return version.ToString();
    }
}

static class Sample
{
    static int Main(string[] args)
    {
        if (args.Length > 1 && args[1] == "--wait-for-slide") return WaitForSlide();
        SimulatedHandset.Start();
        IQuillonLink link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
        IHivegate gate = ComClass.Create<IHivegate>(HivegateIds.CLSID_Hivegate);

        Console.WriteLine(DeviceReport.Describe(link));

        // The keyboard monitor: one thread waits, this one slides and stops.
        var watcher = new KeyboardWatcher(link);
        watcher.Slid += slideOut => Console.WriteLine("watcher: keyboard {0}", slideOut ? "out" : "in");
        watcher.Start();
        int slid = 0;
        foreach (int slide in new[] { 1, 0 })
        {
            // Slide once the watcher waits again: a slide before its wait is not seen.
            SimulatedHandset.WaitForRegistrations((uint)(slid + 1));
            SimulatedHandset.handset_slide_keyboard(slide);
            watcher.WaitForSlides(++slid, 5000);
        }
        // Stop once the watcher waits again, so that its wait consumes the stop.
        SimulatedHandset.WaitForRegistrations(3);
        watcher.Stop();

        int count;
        gate.Initialize(out count);
        OwnerSetting.Write(gate, "Ada");
        uint result;
        string owner = OwnerSetting.Read(gate, out result);
        Console.WriteLine("registry: Owner = {0} (result {1})", owner, result);
        gate.Uninitialize(out count);
        Console.WriteLine("version: Radio = {0}", Versions.Radio(gate));

        Marshal.FinalReleaseComObject(link);
        Marshal.FinalReleaseComObject(gate);
        bool unloadable = ComClass.CanUnloadNow(QuillonLinkIds.CLSID_QuillonLink) == HResult.S_OK &&
                          ComClass.CanUnloadNow(HivegateIds.CLSID_Hivegate) == HResult.S_OK;
        Console.WriteLine("both servers can unload: {0}", unloadable);
        ComClass.FreeUnusedLibraries();
        SimulatedHandset.Stop();
        return unloadable && watcher.Slides.Count == 2 ? 0 : 1;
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

    static volatile bool stopping;
}
