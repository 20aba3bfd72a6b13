"""A short session from Python: both servers, the keyboard monitor on a
thread, a device taken away, the debug lines collected; then two handsets
at once, each in a process of its own.

    python3 python/examples/session.py      (installed, or with PYTHONPATH=python)
"""

import threading
from typing import List

import handset

with handset.Handset() as phone, phone.quillonlink() as ql, phone.hivegate() as hg:
    with phone.log() as log:
        print(ql.SetSensor(1, 1))
        info = ql.IOCTL_RegRead_DeviceInfo()
        print("device type", info.pInfo.dwDeviceType)

        ql.StartEvent()
        slides: List[object] = []
        monitor = threading.Thread(target=lambda: slides.append(ql.WaitEvent_QWERTY().pSlideOut), name="monitor")
        monitor.start()
        phone.wait_for_key_registration(timeout=10)  # the monitor waits now
        phone.slide(True)
        monitor.join()
        print("the monitor saw slide-out =", slides[0])

        hg.Initialize()
        hg.RegistrySetString("HKCU", "Software\\Demo", "Greeting", "Hello")
        print(phone.get_string("HKCU", "Software\\Demo", "Greeting"))
        missing = hg.RegistryGetString("HKCU", "Software\\Demo", "Missing")
        print("pszValue written:", missing.written("pszValue"), missing.pResult)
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

# One handset per process: more run in processes of their own, each with the
# same methods.
with handset.Handset.spawn() as first, handset.Handset.spawn() as second:
    first.set_dword("HKCU", "Software\\Demo", "Which", 1)
    second.set_dword("HKCU", "Software\\Demo", "Which", 2)
    with first.hivegate() as a, second.hivegate() as b:
        print("first", a.RegistryGetDword("HKCU", "Software\\Demo", "Which").pValue,
              "second", b.RegistryGetDword("HKCU", "Software\\Demo", "Which").pValue)
