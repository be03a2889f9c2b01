#pragma once

#include <string>

#include "Tak.Business.pb.h"
#include "Tak.ComDefine.pb.h"
#include "Tak.PolicyNotify.pb.h"

// An agent's registration as the session hands it to the device service: the business message
// of a DeviceInfoUp for mac (host "host", address 10.0.0.1, system "Linux").
inline Tak::Business::Businessdata takDeviceInfoMessage(const std::string& mac) {
    Tak::PolicyNotify::DeviceInfoUp info;
    info.set_strmacaddr(mac);
    info.set_strlocalipaddr("10.0.0.1");
    info.set_strhostname("host");
    info.set_strsystemversion("Linux");
    Tak::Business::Businessdata bs;
    bs.set_nmoduletype(Tak::ComDefine::Module_Policy);
    bs.mutable_moduledata()->set_ncommandid(Tak::ComDefine::policy_deviceInfoUp);
    bs.mutable_moduledata()->set_commanddata(info.SerializeAsString());
    return bs;
}
