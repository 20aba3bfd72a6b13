// The handset's built-in default profile: every value the servers read, a few
// version texts, installed applications and the registry driver's value, and
// at its end the servers' class keys, the OS design's quillon_hivegate.reg as
// it stands (its bytes are built in, not copied here).
#include "server_class_keys.h"

namespace handset {

extern const char kDefaultProfile[] = R"(Windows Registry Editor Version 5.00

; Device information read by the utility driver.
[HKEY_LOCAL_MACHINE\Software\Zorvane\APP_CUST]
"DeviceType"=dword:00000003
"CustomerType"=dword:00000001
"HasDualSpeaker"=dword:00000001

[HKEY_CURRENT_USER\Software\Microsoft\Shell]
"HasKeyboard"=dword:00000001

; Kept by the keypad driver as the keyboard slides.
[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Keypad]
"IsSlideOut"=dword:00000000

; Sensor switch states by sensor type, kept by the utility driver.
[HKEY_LOCAL_MACHINE\Software\Zorvane\Sensors]
"1"=dword:00000000
"2"=dword:00000001

; Version texts by search key, for the version and the registry driver.
[HKEY_LOCAL_MACHINE\Software\Zorvane\Versions]
"Radio"="RADIO 7.12.2.8"
"Bootloader"="SPL 1.4.0.0"
"OS"="OS 7.0.7004"
"Keypad"="KBD 2.1"

; Installed applications, by the name the version driver is given.
[HKEY_LOCAL_MACHINE\Software\Zorvane\Applications]
"Maps"="\\Program Files\\Maps\\maps.exe"
"Camera"="\\Windows\\camera.exe"

; The 32-bit value the registry driver answers to a query.
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\ZVR]
"QueryValue"=dword:00070002

)" QH_SERVER_CLASS_KEYS;

}  // namespace handset
