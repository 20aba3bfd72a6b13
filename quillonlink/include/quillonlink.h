// IQuillonLink, the device-awareness interface of QuillonLink, with its class
// and interface identifiers and the DEVICE_INFO record. Shared by the server,
// its hosts and the tests; the method table's order and argument lists are
// fixed, since hosts call through it slot by slot.
#ifndef QUILLONLINK_H
#define QUILLONLINK_H

#include "ceplatform.h"

// The identifiers are constants of each translation unit that includes this
// header (C++03 and C++20 alike); they are compared by value, never by address.
// {786AF457-1202-47CF-A11E-C545A33D11E0}
const CLSID CLSID_QuillonLink = {0x786AF457, 0x1202, 0x47CF, {0xA1, 0x1E, 0xC5, 0x45, 0xA3, 0x3D, 0x11, 0xE0}};
// {FBBC9FC0-E586-4926-A1E0-90E65D077C65}
const IID IID_IQuillonLink = {0xFBBC9FC0, 0xE586, 0x4926, {0xA1, 0xE0, 0x90, 0xE6, 0x5D, 0x07, 0x7C, 0x65}};

// The out-record of IOCTL_RegRead_DeviceInfo; the managed caller lays out its
// own record the same way. Sixteen bytes, the fields at 0, 4, 8 and 12 in this
// order: the server's build checks it.
struct DEVICE_INFO {
  DWORD dwDeviceType;
  DWORD dwCustomerType;
  DWORD dwHasKeyboard;
  DWORD dwHasDualSpeaker;
};

struct IQuillonLink : public IUnknown {
  // Slots 3 and 4: sensor switches. S_OK always; the outcome is *pResult.
  virtual HRESULT STDMETHODCALLTYPE GetSensor(DWORD dwSensorType, DWORD* pEnable, DWORD* pResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSensor(DWORD dwSensorType, DWORD dwEnable, DWORD* pResult) = 0;
  // Slots 5 to 7: the keyboard-slide monitor.
  virtual HRESULT STDMETHODCALLTYPE WaitEvent_QWERTY(DWORD* pError, DWORD* pSlideOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE StartEvent(DWORD* pError) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEvent(DWORD* pError) = 0;
  // Slots 8 and 9: registry values read through the utility driver.
  virtual HRESULT STDMETHODCALLTYPE IOCTL_RegRead_DeviceInfo(DWORD* pError, DEVICE_INFO* pInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE IOCTL_RegRead_QWERTYSlide(DWORD* pError, DWORD* pValue) = 0;
  // Slot 10: the host's text to the kernel debug output.
  virtual HRESULT STDMETHODCALLTYPE DebugOutput(LPCWSTR pszText) = 0;
};

#endif  // QUILLONLINK_H
