// The host USB bus: ports, plugging a model into a new device node, unplugging,
// and the PnP work a port cycle or a device's own unplug asks for.
#include "UsbDescriptors.h"
#include "UsbPort.h"

#include "kernel/Scheduler.h"
#include "kernel/host/HostClock.h"
#include "kernel/host/HostVerifier.h"

#include <cstdio>

namespace host {
namespace {

// What the device's descriptors say about it, for its device node.
struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t revision = 0;
    uint8_t cls = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
};

Identity IdentityOf(const UsbDeviceModel& model) {
    Identity id;
    std::vector<uint8_t> d = model.DeviceDescriptor();
    if (d.size() >= sizeof(USB_DEVICE_DESCRIPTOR) && d[1] == USB_DEVICE_DESCRIPTOR_TYPE) {
        auto* device = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(d.data());
        id.vendor = device->idVendor;
        id.product = device->idProduct;
        id.revision = device->bcdDevice;
        id.cls = device->bDeviceClass;
        id.subClass = device->bDeviceSubClass;
        id.protocol = device->bDeviceProtocol;
    }
    if (id.cls == 0) {
        // A device that names its class per interface: the first interface's.
        std::vector<uint8_t> c = model.ConfigurationDescriptor(0);
        size_t length = c.size();
        if (length >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            length = std::min<size_t>(length, c[2] | c[3] << 8);
        }
        usb::DescriptorWalk walk(c.data(), length);
        for (auto* x = walk.At(walk.Begin()); x; x = walk.Next(x)) {
            if (const USB_INTERFACE_DESCRIPTOR* i = usb::AsInterface(x)) {
                id.cls = i->bInterfaceClass;
                id.subClass = i->bInterfaceSubClass;
                id.protocol = i->bInterfaceProtocol;
                break;
            }
        }
    }
    return id;
}

std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

std::string InstanceIdOf(const Identity& id, int port) {
    return Format("USB\\VID_%04X&PID_%04X\\", id.vendor, id.product) + std::to_string(port);
}

} // namespace

UsbBus::UsbBus(PnpManager& pnp)
    : m_pnp(pnp), m_workDone(std::make_shared<KEVENT>()), m_anchor(std::make_shared<Anchor>(this)) {
    KeInitializeEvent(m_workDone.get(), NotificationEvent, TRUE);
}

UsbBus::~UsbBus() {
    {
        std::lock_guard<std::mutex> guard(m_anchor->lock);
        m_anchor->bus = nullptr;
    }
    WaitForWork();
    for (UsbPort* port : Ports()) {
        if (port->Node()) {
            Unplug(port);
        }
    }
    WaitForWork();
    std::lock_guard<std::mutex> guard(m_portsLock);
    for (const auto& handler : m_handlers) {
        handler->Detach();
    }
    // A driver whose removal waits for a file to close still holds its port's USBDI
    // interface and will dereference it then: such a port stays, unplugged and idle,
    // for the life of the process.
    static auto* kept = new std::vector<std::unique_ptr<usb::Port>>;
    for (auto& port : m_ports) {
        if (port->BusInterfaceReferences() > 0) {
            port->Retire();
            kept->push_back(std::move(port));
        }
    }
    m_ports.clear();
}

// Blocks (a kernel wait: virtual time may move) until the work queued on host
// workers has finished.
void UsbBus::WaitForWork() {
    while (m_queuedWork.load() > 0) {
        KeWaitForSingleObject(m_workDone.get(), Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(m_workDone.get());
    }
    KeSetEvent(m_workDone.get(), IO_NO_INCREMENT, FALSE);
}

void UsbBus::QueueWork(std::function<void()> work) {
    m_queuedWork.fetch_add(1);
    KeClearEvent(m_workDone.get());
    // The waiter may see the count drop to 0 and delete the bus before the event is set:
    // the work keeps the event.
    sched::QueueWork([this, done = m_workDone, work = std::move(work)] {
        work();
        if (m_queuedWork.fetch_sub(1) == 1) {
            KeSetEvent(done.get(), IO_NO_INCREMENT, FALSE);
        }
    });
}

uint32_t UsbBus::CurrentFrame() const {
    return uint32_t(uint64_t(Clock::Now() / kTicksPerMillisecond) + m_frameOffset.load());
}

void UsbBus::SetFrameOffset(uint32_t offset) {
    m_frameOffset.store(offset);
}

std::vector<UsbPort*> UsbBus::Ports() const {
    std::lock_guard<std::mutex> guard(m_portsLock);
    std::vector<UsbPort*> ports;
    for (const auto& port : m_ports) {
        ports.push_back(port.get());
    }
    return ports;
}

std::string UsbBus::NextInstanceId(const UsbDeviceModel& model) const {
    std::lock_guard<std::mutex> guard(m_portsLock);
    return InstanceIdOf(IdentityOf(model), int(m_ports.size()) + 1);
}

UsbPort* UsbBus::Plug(std::shared_ptr<UsbDeviceModel> model, PDRIVER_OBJECT driver,
                      NTSTATUS* status) {
    UsbPlugOptions options;
    options.driver = driver;
    return Plug(std::move(model), options, status);
}

UsbPort* UsbBus::Plug(std::shared_ptr<UsbDeviceModel> model, const UsbPlugOptions& options,
                      NTSTATUS* status) {
    usb::Port* port;
    {
        std::lock_guard<std::mutex> guard(m_portsLock);
        int number = int(m_ports.size()) + 1;
        m_ports.push_back(std::make_unique<usb::Port>(*this, number, std::move(model), options));
        port = m_ports.back().get();
    }
    std::lock_guard<std::recursive_mutex> pnp(m_pnpLock);
    PlugNode(port, status);
    return port;
}

// Creates the device's node on the port, then AddDevice and start when the port
// has a driver. PASSIVE_LEVEL, with the bus's PnP lock held.
void UsbBus::PlugNode(usb::Port* port, NTSTATUS* status) {
    Identity id = IdentityOf(port->Model());
    const int generation = port->Connect();
    DeviceNodeConfig config;
    config.instanceId = InstanceIdOf(id, port->Number());
    config.hardwareIds = {
        Format("USB\\VID_%04X&PID_%04X&REV_%04X", id.vendor, id.product, id.revision),
        Format("USB\\VID_%04X&PID_%04X", id.vendor, id.product)};
    config.compatibleIds = {
        Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", id.cls, id.subClass, id.protocol),
        Format("USB\\Class_%02X&SubClass_%02X", id.cls, id.subClass),
        Format("USB\\Class_%02X", id.cls)};
    config.description = id.cls == USB_DEVICE_CLASS_AUDIO ? "USB Audio Device" : "USB Device";
    config.locationInformation = Format("Port_#%04u.Hub_#0001", unsigned(port->Number()));
    config.address = ULONG(port->Number());
    auto handler = std::make_shared<usb::PdoHandler>(port, generation);
    {
        std::lock_guard<std::mutex> guard(m_portsLock);
        m_handlers.push_back(handler);
    }
    config.bus = std::move(handler);
    NTSTATUS result = STATUS_SUCCESS;
    DeviceNode* node = m_pnp.CreateNode(std::move(config));
    if (!node) {
        port->Disconnect();
        result = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        port->SetNode(node);
        const UsbPlugOptions& options = port->Options();
        if (options.prepare) {
            options.prepare(*node);
        }
        if (options.driver) {
            result = m_pnp.AddDevice(node, options.driver);
            if (!NT_SUCCESS(result)) {
                m_pnp.Remove(node);
            } else if (options.start) {
                result = m_pnp.Start(node);
            }
            if (!node->Pdo()) {
                port->SetNode(nullptr);
            }
        }
    }
    if (status) {
        *status = result;
    }
}

void UsbBus::Unplug(UsbPort* port) {
    auto* p = static_cast<usb::Port*>(port);
    std::lock_guard<std::recursive_mutex> pnp(m_pnpLock);
    p->MarkUnplugged();
    p->Disconnect();
    DeviceNode* node = p->Node();
    if (node && node->Pdo()) {
        m_pnp.Unplug(node);
    }
    p->SetNode(nullptr);
}

void UsbBus::QueueCycle(usb::Port* port) {
    QueueWork([this, port] { ReplugAfterCycle(port); });
}

void UsbBus::QueueUnplug(usb::Port* port) {
    QueueWork([this, port] { Unplug(port); });
}

// The second half of a port cycle: the old node goes (surprise removal, removal)
// and, unless the port was unplugged meanwhile, the device comes back on a new node
// of the same instance. Files still open on the old node hold its removal, and with
// it the new node, until the last of them closes.
void UsbBus::ReplugAfterCycle(usb::Port* port) {
    std::lock_guard<std::recursive_mutex> pnp(m_pnpLock);
    DeviceNode* node = port->Node();
    if (node && node->Pdo()) {
        m_pnp.Unplug(node);
    }
    port->SetNode(nullptr);
    if (port->Unplugged()) {
        return;
    }
    auto replug = [anchor = m_anchor, port] {
        std::lock_guard<std::mutex> guard(anchor->lock);
        if (UsbBus* bus = anchor->bus) {
            bus->QueueWork([bus, port] { bus->ReplugAfterRemoval(port); });
        }
    };
    if (!node || !m_pnp.WhenRemoved(node, std::move(replug))) {
        PlugNode(port, nullptr);
    }
}

void UsbBus::ReplugAfterRemoval(usb::Port* port) {
    std::lock_guard<std::recursive_mutex> pnp(m_pnpLock);
    if (!port->Unplugged() && !port->Node()) {
        PlugNode(port, nullptr);
    }
}

} // namespace host
