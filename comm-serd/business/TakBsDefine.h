#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Tak.PolicyNotify.pb.h"

// Defaults of the [Limits] keys on devices and the work of one session.
inline constexpr int kTakDefaultDeviceLimit = 50000;
inline constexpr int kTakDefaultMacsPerSession = 8;
inline constexpr int kTakDefaultNewDevicesPerMinute = 0;  // no bound
inline constexpr uint64_t kTakDefaultMaxSessionQueuedBytes = 16ull * 1024 * 1024;

// What the first registration of a device the registry does not know gets ([Limits] NewDevices):
// admitted, or written unauthorized and sent away until the console approves the device.
enum class ETakNewDevices { Admit, Hold };
inline constexpr ETakNewDevices kTakDefaultNewDevices = ETakNewDevices::Admit;

// Names under which a device session keeps its business services.
inline const std::string g_bsDeviceId = "takNetDevice";
inline const std::string g_bsAuditId = "takNetLog";

// The table each kind of uploaded log is stored in. auditUpType_unkonw and auditUpType_count
// have none.
const std::map<Tak::PolicyNotify::EAuditUpType, std::string>& takAuditTableNames();
