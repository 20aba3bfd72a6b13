// IQuillonLink, the device-awareness interface of QuillonLink, for managed
// callers: slots in order after IUnknown, every method [PreserveSig].
// Where a method leaves an out-word as the caller set it on some path, the
// parameter is ref, so that the caller's preset value reaches the server.
using System;
using System.Runtime.InteropServices;

namespace Handset.Interop
{
    public static class QuillonLinkIds
    {
        public static readonly Guid CLSID_QuillonLink = new Guid("786AF457-1202-47CF-A11E-C545A33D11E0");
        public static readonly Guid IID_IQuillonLink = new Guid("FBBC9FC0-E586-4926-A1E0-90E65D077C65");
    }

    // The out-record of IOCTL_RegRead_DeviceInfo: 16 bytes, in this order.
    [StructLayout(LayoutKind.Sequential)]
    public struct DEVICE_INFO
    {
        public uint dwDeviceType;
        public uint dwCustomerType;
        public uint dwHasKeyboard;
        public uint dwHasDualSpeaker;
    }

    [ComImport, Guid("FBBC9FC0-E586-4926-A1E0-90E65D077C65"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
    public interface IQuillonLink
    {
        // S_OK always; *pEnable keeps the caller's value when the read fails.
        [PreserveSig] int GetSensor(uint dwSensorType, ref uint pEnable, ref uint pResult);
        [PreserveSig] int SetSensor(uint dwSensorType, uint dwEnable, ref uint pResult);
        // Blocks until the keyboard slides or EndEvent; run it on a thread of its own.
        [PreserveSig] int WaitEvent_QWERTY(out uint pError, out uint pSlideOut);
        [PreserveSig] int StartEvent(out uint pError);
        [PreserveSig] int EndEvent(out uint pError);
        // Fields are written only as their reads complete.
        [PreserveSig] int IOCTL_RegRead_DeviceInfo(out uint pError, ref DEVICE_INFO pInfo);
        [PreserveSig] int IOCTL_RegRead_QWERTYSlide(out uint pError, out uint pValue);
        [PreserveSig] int DebugOutput([MarshalAs(UnmanagedType.LPWStr)] string pszText);
    }
}
