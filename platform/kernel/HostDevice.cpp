/*
 * Keeps one process-wide table, guarded by a single mutex, that maps device objects to driver-key
 * paths and records which media instance numbers are taken. A TestDeviceObject owns a zeroed
 * device object. It either reserves the lowest free instance and builds its path under
 * kMediaClassKey, or takes a path it is given; its destructor drops the mapping and releases the
 * instance it reserved. DriverKeyPath follows a device down its attachment chain and returns the
 * first registered path it meets. Register and Forget let other code edit the table directly.
 */
#include "host/HostDevice.h"
#include "IoManager.h"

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
    // Allocated once and never deleted, so the table stays usable for objects destroyed during
    // static destruction.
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
    int instance = devicekeys::ReserveMediaInstance();
    char name[16];
    // The instance becomes a backslash and at least four digits, so instance 3 gives "\0003"
    // appended to kMediaClassKey.
    std::snprintf(name, sizeof(name), "\\%04d", instance);
    m_instance = instance;
    m_driverKeyPath = std::string(kMediaClassKey) + name;
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys[m_device.get()] = m_driverKeyPath;
}

TestDeviceObject::TestDeviceObject(const std::string& driverKeyPath)
    : m_device(NewDeviceObject()), m_driverKeyPath(driverKeyPath) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys[m_device.get()] = m_driverKeyPath;
}

TestDeviceObject::~TestDeviceObject() {
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        Table().driverKeys.erase(m_device.get());
    }
    // Only an instance reserved here is handed back; a path given to the constructor reserves
    // nothing.
    if (m_instance >= 0) {
        devicekeys::ReleaseMediaInstance(m_instance);
    }
}

// A device's own key, or the key of the device it is attached to, down to the PDO.
std::string DriverKeyPath(PDEVICE_OBJECT device) {
    // The lock is held for one lookup at a time and released before io::LowerDevice is called. An
    // unregistered chain ends at null and yields an empty string.
    for (; device; device = io::LowerDevice(device)) {
        std::lock_guard<std::mutex> guard(Table().lock);
        auto it = Table().driverKeys.find(device);
        if (it != Table().driverKeys.end()) {
            return it->second;
        }
    }
    return std::string();
}

namespace devicekeys {

int ReserveMediaInstance() {
    std::lock_guard<std::mutex> guard(Table().lock);
    // Takes the lowest number not in use: with {0, 1, 3} reserved this returns 2.
    int instance = 0;
    while (Table().instancesInUse.count(instance)) {
        ++instance;
    }
    Table().instancesInUse.insert(instance);
    return instance;
}

void ReleaseMediaInstance(int instance) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().instancesInUse.erase(instance);
}

void Register(PDEVICE_OBJECT device, const std::string& driverKeyPath) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys[device] = driverKeyPath;
}

void Forget(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().driverKeys.erase(device);
}

} // namespace devicekeys

} // namespace host
