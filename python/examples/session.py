"""A short session from Python: both servers, the keyboard monitor on a
thread, a device taken away, the debug lines captured.

    PYTHONPATH=python python3 python/examples/session.py
"""

import threading

import handset

with handset.Handset() as phone, handset.QuillonLink() as ql, handset.Hivegate() as hg:
    with phone.log() as log:
        print(ql.SetSensor(1, 1))
        print(ql.IOCTL_RegRead_DeviceInfo())

        ql.StartEvent()
        waits = []
        monitor = threading.Thread(target=lambda: waits.append(ql.WaitEvent_QWERTY()), name="monitor")
        monitor.start()
        while phone.key_registrations() == 0:
            pass
        phone.slide(True)
        monitor.join()
        print("the monitor saw slide-out =", waits[0]["*pSlideOut"])

        hg.Initialize()
        hg.RegistrySetString("HKCU", "Software\\Demo", "Greeting", "Hello")
        print(phone.get_string("HKCU", "Software\\Demo", "Greeting"))
        missing = hg.RegistryGetString("HKCU", "Software\\Demo", "Missing")
        print("pszValue written:", missing.written("pszValue"), missing["*pResult"])
        phone.remove("\\ZVV0:")
        print(hg.GetVersionInfo("Radio"))
        phone.restore("\\ZVV0:")
        hg.Uninitialize()
        ql.EndEvent()

    for line in log:
        print("%-8s %-12s %s" % (line.thread, line.server, line.text))

    try:
        phone.get_dword("HKCU", "Software\\Demo", "Nothing")
    except handset.HandsetError as e:
        print(e.name, "-", e.text)

print("QuillonLink can unload:", handset.QuillonLink.can_unload_now())
