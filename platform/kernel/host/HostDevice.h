// Device objects for tests until the I/O manager creates real ones. Host-only.
#pragma once
#include <wdm.h>

#include <memory>
#include <string>

namespace host {

// The media class key under which device software keys live by default.
inline constexpr const char* kMediaClassKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    "{4d36e96c-e325-11ce-bfc1-08002be10318}";

// A zeroed DEVICE_OBJECT (host memory, not pool) with a driver software key.
// The default key is the media class key's first instance ("0000", "0001", ...)
// that no other live TestDeviceObject uses. The destructor forgets the device;
// the registry keeps its values.
class TestDeviceObject {
public:
    TestDeviceObject();
    explicit TestDeviceObject(const std::string& driverKeyPath);
    ~TestDeviceObject();
    TestDeviceObject(const TestDeviceObject&) = delete;
    TestDeviceObject& operator=(const TestDeviceObject&) = delete;

    PDEVICE_OBJECT Get() const { return m_device.get(); }
    const std::string& DriverKeyPath() const { return m_driverKeyPath; }

private:
    std::unique_ptr<DEVICE_OBJECT> m_device;
    std::string m_driverKeyPath;
    int m_instance = -1; // the default-path instance taken, or -1
};

// The driver software key of a device, empty for a device the host does not know.
std::string DriverKeyPath(PDEVICE_OBJECT device);

} // namespace host
