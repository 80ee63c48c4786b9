#include "host/HostDevice.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace host {
namespace {

struct DeviceTable {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, std::string> driverKeys;
    std::set<int> instancesInUse;
};

DeviceTable& Table() {
    static DeviceTable* table = new DeviceTable;
    return *table;
}

std::unique_ptr<DEVICE_OBJECT> NewDeviceObject() {
    auto device = std::make_unique<DEVICE_OBJECT>(); // value-initialised: zeroed
    device->Type = 3;                                // IO_TYPE_DEVICE
    device->Size = sizeof(DEVICE_OBJECT);
    return device;
}

} // namespace

TestDeviceObject::TestDeviceObject() : m_device(NewDeviceObject()) {
    std::lock_guard<std::mutex> guard(Table().lock);
    int instance = 0;
    while (Table().instancesInUse.count(instance)) {
        ++instance;
    }
    char name[16];
    std::snprintf(name, sizeof(name), "\\%04d", instance);
    m_instance = instance;
    m_driverKeyPath = std::string(kMediaClassKey) + name;
    Table().instancesInUse.insert(instance);
    Table().driverKeys[m_device.get()] = m_driverKeyPath;
}

TestDeviceObject::TestDeviceObject(const std::string& driverKeyPath)
    : m_device(NewDeviceObject()), m_driverKeyPath(driverKeyPath) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys[m_device.get()] = m_driverKeyPath;
}

TestDeviceObject::~TestDeviceObject() {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys.erase(m_device.get());
    if (m_instance >= 0) {
        Table().instancesInUse.erase(m_instance);
    }
}

std::string DriverKeyPath(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(Table().lock);
    auto it = Table().driverKeys.find(device);
    return it == Table().driverKeys.end() ? std::string() : it->second;
}

} // namespace host
