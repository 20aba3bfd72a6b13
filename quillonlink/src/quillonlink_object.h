// CQuillonLink, the service object of QuillonLink. Its methods live in one
// source per concern: sensors.cpp, keyboard_monitor.cpp, device_info.cpp.
#ifndef QUILLONLINK_OBJECT_H
#define QUILLONLINK_OBJECT_H

#include "comserver.h"
#include "quillonlink.h"

class CQuillonLink final : public ServiceObject<CQuillonLink, IQuillonLink, IID_IQuillonLink> {
 public:
  HRESULT STDMETHODCALLTYPE GetSensor(DWORD dwSensorType, DWORD* pEnable, DWORD* pResult) override;
  HRESULT STDMETHODCALLTYPE SetSensor(DWORD dwSensorType, DWORD dwEnable, DWORD* pResult) override;
  HRESULT STDMETHODCALLTYPE WaitEvent_QWERTY(DWORD* pError, DWORD* pSlideOut) override;
  HRESULT STDMETHODCALLTYPE StartEvent(DWORD* pError) override;
  HRESULT STDMETHODCALLTYPE EndEvent(DWORD* pError) override;
  HRESULT STDMETHODCALLTYPE IOCTL_RegRead_DeviceInfo(DWORD* pError, DEVICE_INFO* pInfo) override;
  HRESULT STDMETHODCALLTYPE IOCTL_RegRead_QWERTYSlide(DWORD* pError, DWORD* pValue) override;
  HRESULT STDMETHODCALLTYPE DebugOutput(LPCWSTR pszText) override;
};

// Debug lines that carry values are formatted into a buffer of this size.
#define QL_LINE_CCH 260

#endif  // QUILLONLINK_OBJECT_H
