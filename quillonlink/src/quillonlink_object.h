// CQuillonLink, the service object of QuillonLink. Its methods live in one
// source per concern: sensors.cpp, keyboard_monitor.cpp, device_info.cpp.
#ifndef QUILLONLINK_OBJECT_H
#define QUILLONLINK_OBJECT_H

#include <stddef.h>

#include "comserver.h"
#include "portable.h"
#include "quillonlink.h"

// The public header's record, as the managed caller lays it out.
QH_STATIC_ASSERT(sizeof(DEVICE_INFO) == 16, device_info_size);
QH_STATIC_ASSERT(offsetof(DEVICE_INFO, dwDeviceType) == 0, device_info_dwDeviceType_offset);
QH_STATIC_ASSERT(offsetof(DEVICE_INFO, dwCustomerType) == 4, device_info_dwCustomerType_offset);
QH_STATIC_ASSERT(offsetof(DEVICE_INFO, dwHasKeyboard) == 8, device_info_dwHasKeyboard_offset);
QH_STATIC_ASSERT(offsetof(DEVICE_INFO, dwHasDualSpeaker) == 12, device_info_dwHasDualSpeaker_offset);

class CQuillonLink : public ServiceObject<CQuillonLink, IQuillonLink> {
 public:
  static const IID& InterfaceId() { return IID_IQuillonLink; }

  HRESULT STDMETHODCALLTYPE GetSensor(DWORD dwSensorType, DWORD* pEnable, DWORD* pResult);
  HRESULT STDMETHODCALLTYPE SetSensor(DWORD dwSensorType, DWORD dwEnable, DWORD* pResult);
  HRESULT STDMETHODCALLTYPE WaitEvent_QWERTY(DWORD* pError, DWORD* pSlideOut);
  HRESULT STDMETHODCALLTYPE StartEvent(DWORD* pError);
  HRESULT STDMETHODCALLTYPE EndEvent(DWORD* pError);
  HRESULT STDMETHODCALLTYPE IOCTL_RegRead_DeviceInfo(DWORD* pError, DEVICE_INFO* pInfo);
  HRESULT STDMETHODCALLTYPE IOCTL_RegRead_QWERTYSlide(DWORD* pError, DWORD* pValue);
  HRESULT STDMETHODCALLTYPE DebugOutput(LPCWSTR pszText);
};

#endif  // QUILLONLINK_OBJECT_H
