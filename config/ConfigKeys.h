#pragma once
#include <cstddef>

#include "runtime/TextUtil.h"

// The property keys that the configuration parser writes and the components
// read: one spelling each. Indexed keys are printf formats for FormatKey;
// proxy services, host services and tables count from 0, restart times from 1.
namespace config_keys {

inline constexpr char kLogLevelFromCfg[] = "LogLevel.from.cfg";
inline constexpr char kCapture[] = "Capture";
inline constexpr char kCaptureClear[] = "CaptureClear";
inline constexpr char kCaptureInclude[] = "CaptureInclude";
inline constexpr char kNeedSsl[] = "NeedSSL";

inline constexpr char kProxyCount[] = "Proxy.count";
inline constexpr char kProxyLabel[] = "Proxy.%d.label";
inline constexpr char kProxyLabelLine[] = "Proxy.%d.label.lineno";
inline constexpr char kProxyIp[] = "Proxy.%d.ip";
inline constexpr char kProxyPort[] = "Proxy.%d.port";
inline constexpr char kProxyTimeout[] = "Proxy.%d.timeout";
// Seconds a client's socket may take nothing before the client counts as
// gone; written only when configured (0: never).
inline constexpr char kProxyWriteTimeout[] = "Proxy.%d.writetimeout";
// Bytes a client socket's send buffer is capped at; written only when
// configured (0: no cap, the kernel sizes it).
inline constexpr char kProxySendBuffer[] = "Proxy.%d.sendbuffer";
inline constexpr char kProxySsl[] = "Proxy.%d.ssl";
inline constexpr char kProxyEncryption[] = "Proxy.%d.encryption";
inline constexpr char kProxyPassword[] = "Proxy.%d.password";
inline constexpr char kProxyTestMode[] = "Proxy.%d.testmode";
inline constexpr char kProxyHostSelection[] = "Proxy.%d.hostselection";
inline constexpr char kProxyUnrestrictedMode[] = "Proxy.%d.unrestrictedmode";
inline constexpr char kProxyHostServiceCount[] = "Proxy.%d.hostservice.count";
inline constexpr char kProxyHostServiceLabel[] = "Proxy.%d.hostservice.%d.label";
inline constexpr char kProxyHostServices[] = "Proxy.%d.hostservices";

inline constexpr char kHostCount[] = "Host.count";
inline constexpr char kHostLabel[] = "Host.%d.label";
inline constexpr char kHostLabelLine[] = "Host.%d.label.lineno";
inline constexpr char kHostIp[] = "Host.%d.ip";
inline constexpr char kHostIpResolve[] = "Host.%d.ipresolve";
inline constexpr char kHostPort[] = "Host.%d.port";
inline constexpr char kHostCodeSet[] = "Host.%d.codeset";
inline constexpr char kHostUndeliverable[] = "Host.%d.undeliverable";
inline constexpr char kHostTimeout[] = "Host.%d.timeout";
inline constexpr char kHostSsh[] = "Host.%d.ssh";
inline constexpr char kHostSshVerify[] = "Host.%d.ssh.verify";
inline constexpr char kHostReconnect[] = "Host.%d.reconnect";
inline constexpr char kHostReconnectBuffer[] = "Host.%d.reconnect.buffer";
inline constexpr char kHostStationIdTemplate[] = "Host.%d.stationid.template";
inline constexpr char kHostStationIdBufferLength[] = "Host.%d.stationid.bufferlength";
inline constexpr char kHostXlateFromHost[] = "Host.%d.xlate.fromhost";
inline constexpr char kHostXlateToHost[] = "Host.%d.xlate.tohost";

inline constexpr char kXlateCount[] = "Xlate.count";
inline constexpr char kXlateName[] = "Xlate.%d.name";
inline constexpr char kXlateNameLine[] = "Xlate.%d.name.lineno";
inline constexpr char kXlateAsciiMappings[] = "Xlate.%d.asc.mappings";
inline constexpr char kXlateEbcdicMappings[] = "Xlate.%d.ebc.mappings";

inline constexpr char kRestartCount[] = "Restart.count";
inline constexpr char kRestartTime[] = "Restart.%d.time";

inline constexpr char kWebAddr[] = "Web.addr";
// Line of the httpserver statement, for checks that name it.
inline constexpr char kWebAddrLine[] = "Web.addr.lineno";
inline constexpr char kWebSsl[] = "Web.ssl";
inline constexpr char kWebRequestPool[] = "Web.requestpool";
// Caps on the web server's connections; set only through the properties.
inline constexpr char kWebMaxConnections[] = "Web.maxconnections";
inline constexpr char kWebMaxPerAddress[] = "Web.maxperaddress";

inline constexpr char kConfigFile[] = "ConfigFile";
inline constexpr char kHomeDirectory[] = "HomeDirectory";
inline constexpr char kDefaultConfigFileName[] = "Quillarch.cfg";

}  // namespace config_keys

// An indexed key built in place: PropertyKey(config_keys::kHostLabel, 3) is
// "Host.3.label". Formats hold at most two numbers, so 64 bytes always fit.
class PropertyKey {
public:
    PropertyKey(const char* format, int i, int j = -1) { FormatKey(format, i, j, m_text, sizeof m_text); }
    operator const char*() const { return m_text; }

private:
    char m_text[64];
};
