// The interface of the handset maker's four kernel drivers: device names,
// control codes and the records that travel with them.
//
// The one thing the servers, the simulated drivers and the tests share about
// the wire. Records are wire formats: fixed offsets, 32-bit little-endian
// integers, UTF-16LE text fields of 260 units, no implicit padding; every
// byte that no field sets is zero. Control codes follow the platform's
// CTL_CODE layout, all with FILE_ANY_ACCESS and METHOD_BUFFERED; the maker's
// device types carry the top bit, the keypad's is the platform's keyboard type.
#ifndef ZVDRIVER_H
#define ZVDRIVER_H

#include <stddef.h>

#include "ceplatform.h"
#include "portable.h"

// Device names, passed to CreateFileW exactly as written.
#define ZVU_DEVICE_NAME TEXT("ZVU0:")    // utility driver
#define KBD_DEVICE_NAME TEXT("KBD1:")    // keypad driver
#define ZVR_DEVICE_NAME TEXT("\\ZVR0:")  // registry driver
#define ZVV_DEVICE_NAME TEXT("\\ZVV0:")  // version driver

// Unsigned, so that CTL_CODE, which in the SDK shifts its arguments as they
// come, computes codes with the top bit set without overflowing an int.
#define FILE_DEVICE_ZVU 0x9020u
#define FILE_DEVICE_ZVR 0xC020u
#define FILE_DEVICE_ZVV 0xF020u

#define IOCTL_ZVU_READ_REGISTRY CTL_CODE(FILE_DEVICE_ZVU, 0x010, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVU_SENSOR_SET CTL_CODE(FILE_DEVICE_ZVU, 0x1C2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVU_SENSOR_GET CTL_CODE(FILE_DEVICE_ZVU, 0x1C3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVU_GETEVENTDATA CTL_CODE(FILE_DEVICE_ZVU, 0x259, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KEYPAD_NOTIFY_ENABLE CTL_CODE(FILE_DEVICE_KEYBOARD, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVR_GET_VALUE CTL_CODE(FILE_DEVICE_ZVR, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVR_SET_VALUE CTL_CODE(FILE_DEVICE_ZVR, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVR_QUERY_DWORD CTL_CODE(FILE_DEVICE_ZVR, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVR_GETALL_DRIVER_VERSION CTL_CODE(FILE_DEVICE_ZVR, 5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVV_LAUNCHAP CTL_CODE(FILE_DEVICE_ZVV, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVV_ISAPEXIST CTL_CODE(FILE_DEVICE_ZVV, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ZVV_GETVERSIONINFO CTL_CODE(FILE_DEVICE_ZVV, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The codes as the drivers know them; a drifting CTL_CODE fails here.
QH_STATIC_ASSERT(IOCTL_ZVU_READ_REGISTRY == 0x90200040u, ioctl_zvu_read_registry_value);
QH_STATIC_ASSERT(IOCTL_ZVU_SENSOR_SET == 0x90200708u, ioctl_zvu_sensor_set_value);
QH_STATIC_ASSERT(IOCTL_ZVU_SENSOR_GET == 0x9020070Cu, ioctl_zvu_sensor_get_value);
QH_STATIC_ASSERT(IOCTL_ZVU_GETEVENTDATA == 0x90200964u, ioctl_zvu_geteventdata_value);
QH_STATIC_ASSERT(IOCTL_KEYPAD_NOTIFY_ENABLE == 0x000B2028u, ioctl_keypad_notify_enable_value);
QH_STATIC_ASSERT(IOCTL_ZVR_GET_VALUE == 0xC0200004u, ioctl_zvr_get_value_value);
QH_STATIC_ASSERT(IOCTL_ZVR_SET_VALUE == 0xC0200008u, ioctl_zvr_set_value_value);
QH_STATIC_ASSERT(IOCTL_ZVR_QUERY_DWORD == 0xC020000Cu, ioctl_zvr_query_dword_value);
QH_STATIC_ASSERT(IOCTL_ZVR_GETALL_DRIVER_VERSION == 0xC0200014u, ioctl_zvr_getall_driver_version_value);
QH_STATIC_ASSERT(IOCTL_ZVV_LAUNCHAP == 0xF0200004u, ioctl_zvv_launchap_value);
QH_STATIC_ASSERT(IOCTL_ZVV_ISAPEXIST == 0xF0200008u, ioctl_zvv_isapexist_value);
QH_STATIC_ASSERT(IOCTL_ZVV_GETVERSIONINFO == 0xF020000Cu, ioctl_zvv_getversioninfo_value);

// The fields of a code: device type, access, function, method.
#define ZV_IOCTL_DEVICE_TYPE(code) ((code) >> 16)
#define ZV_IOCTL_ACCESS(code) (((code) >> 14) & 0x3)
#define ZV_IOCTL_FUNCTION(code) (((code) >> 2) & 0xFFF)
#define ZV_IOCTL_METHOD(code) ((code)&0x3)
#define ZV_IOCTL_IS(code, type, function)                                           \
  (ZV_IOCTL_DEVICE_TYPE(code) == (type) && ZV_IOCTL_FUNCTION(code) == (function) && \
   ZV_IOCTL_ACCESS(code) == FILE_ANY_ACCESS && ZV_IOCTL_METHOD(code) == METHOD_BUFFERED)
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVU_READ_REGISTRY, 0x9020u, 16u), ioctl_zvu_read_registry_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVU_SENSOR_SET, 0x9020u, 450u), ioctl_zvu_sensor_set_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVU_SENSOR_GET, 0x9020u, 451u), ioctl_zvu_sensor_get_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVU_GETEVENTDATA, 0x9020u, 601u), ioctl_zvu_geteventdata_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_KEYPAD_NOTIFY_ENABLE, 0x000Bu, 2058u), ioctl_keypad_notify_enable_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVR_GET_VALUE, 0xC020u, 1u), ioctl_zvr_get_value_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVR_SET_VALUE, 0xC020u, 2u), ioctl_zvr_set_value_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVR_QUERY_DWORD, 0xC020u, 3u), ioctl_zvr_query_dword_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVR_GETALL_DRIVER_VERSION, 0xC020u, 5u), ioctl_zvr_getall_driver_version_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVV_LAUNCHAP, 0xF020u, 1u), ioctl_zvv_launchap_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVV_ISAPEXIST, 0xF020u, 2u), ioctl_zvv_isapexist_fields);
QH_STATIC_ASSERT(ZV_IOCTL_IS(IOCTL_ZVV_GETVERSIONINFO, 0xF020u, 3u), ioctl_zvv_getversioninfo_fields);

// Text fields: 260 UTF-16 units, terminator included.
#define ZV_TEXT_CCH 260
#define ZV_TEXT_CB (ZV_TEXT_CCH * sizeof(WCHAR))
QH_STATIC_ASSERT(sizeof(WCHAR) == 2, wchar_is_16_bits);

// Predefined root keys, as the drivers receive them in REG_REQUEST.hKey.
#define ZV_HKEY_CLASSES_ROOT 0x80000000u
#define ZV_HKEY_CURRENT_USER 0x80000001u
#define ZV_HKEY_LOCAL_MACHINE 0x80000002u
#define ZV_HKEY_USERS 0x80000003u

#define REQ_TYPE_DWORD 0
#define REQ_TYPE_STRING 1

// A registry request for the utility and the registry driver. The utility
// driver takes it as input and output at once; the registry driver through
// the output buffer alone.
struct REG_REQUEST {
  DWORD hKey;
  WCHAR szSubKey[ZV_TEXT_CCH];
  WCHAR szValueName[ZV_TEXT_CCH];
  DWORD dwType;
  WCHAR szData[ZV_TEXT_CCH];
  DWORD dwData;
  DWORD dwError;  // set by the driver: 0 when the registry operation succeeded
};
QH_STATIC_ASSERT(sizeof(REG_REQUEST) == 1576, reg_request_size);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, hKey) == 0, reg_request_hKey_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, szSubKey) == 4, reg_request_szSubKey_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, szValueName) == 524, reg_request_szValueName_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, dwType) == 1044, reg_request_dwType_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, szData) == 1048, reg_request_szData_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, dwData) == 1568, reg_request_dwData_offset);
QH_STATIC_ASSERT(offsetof(REG_REQUEST, dwError) == 1572, reg_request_dwError_offset);

// The input of IOCTL_ZVU_SENSOR_SET.
struct SENSOR_CONTROL {
  DWORD dwReserved;
  DWORD dwSensorType;
  DWORD dwEnable;
};
QH_STATIC_ASSERT(sizeof(SENSOR_CONTROL) == 12, sensor_control_size);
QH_STATIC_ASSERT(offsetof(SENSOR_CONTROL, dwReserved) == 0, sensor_control_dwReserved_offset);
QH_STATIC_ASSERT(offsetof(SENSOR_CONTROL, dwSensorType) == 4, sensor_control_dwSensorType_offset);
QH_STATIC_ASSERT(offsetof(SENSOR_CONTROL, dwEnable) == 8, sensor_control_dwEnable_offset);

// The input of IOCTL_KEYPAD_NOTIFY_ENABLE. The key event's handle travels in
// a 32-bit field on every target; handles fit in 32 bits.
struct KEY_NOTIFY_INFO {
  DWORD dwNotifyId;
  BYTE bKeyCode;
  BYTE rgbReserved[3];
  DWORD dwEnable;
  DWORD dwKeyFlags;
  DWORD hGetFromKeyEvent;
  DWORD dwReserved[3];
};
QH_STATIC_ASSERT(sizeof(KEY_NOTIFY_INFO) == 32, key_notify_info_size);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, dwNotifyId) == 0, key_notify_info_dwNotifyId_offset);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, bKeyCode) == 4, key_notify_info_bKeyCode_offset);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, rgbReserved) == 5, key_notify_info_rgbReserved_offset);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, dwEnable) == 8, key_notify_info_dwEnable_offset);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, dwKeyFlags) == 12, key_notify_info_dwKeyFlags_offset);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, hGetFromKeyEvent) == 16, key_notify_info_hGetFromKeyEvent_offset);
QH_STATIC_ASSERT(sizeof(static_cast<KEY_NOTIFY_INFO*>(NULL)->hGetFromKeyEvent) == 4,
                 key_notify_info_hGetFromKeyEvent_size);
QH_STATIC_ASSERT(offsetof(KEY_NOTIFY_INFO, dwReserved) == 20, key_notify_info_dwReserved_offset);

inline DWORD HandleToField32(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(h)); }
inline HANDLE Field32ToHandle(DWORD dw) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(dw)); }

// A version request for the version and the registry driver.
struct VER_INFO {
  WCHAR szSearchKey[ZV_TEXT_CCH];
  WCHAR szData[ZV_TEXT_CCH];  // set by the driver
};
QH_STATIC_ASSERT(sizeof(VER_INFO) == 1040, ver_info_size);
QH_STATIC_ASSERT(offsetof(VER_INFO, szSearchKey) == 0, ver_info_szSearchKey_offset);
QH_STATIC_ASSERT(offsetof(VER_INFO, szData) == 520, ver_info_szData_offset);

// The input of IOCTL_ZVU_GETEVENTDATA: the key event's name.
struct NAME_BLOCK {
  WCHAR szName[ZV_TEXT_CCH];
};
QH_STATIC_ASSERT(sizeof(NAME_BLOCK) == 520, name_block_size);

// The application text of IOCTL_ZVV_ISAPEXIST and IOCTL_ZVV_LAUNCHAP; a text of
// 260 units or more fills it without a terminator.
struct APP_BLOCK {
  WCHAR szApp[ZV_TEXT_CCH];
};
QH_STATIC_ASSERT(sizeof(APP_BLOCK) == 520, app_block_size);

// Bit 0 of the event-data word of a key notice: the keyboard is slid out.
#define ZVU_EVENTDATA_SLIDE_OUT 0x1u

#endif  // ZVDRIVER_H
