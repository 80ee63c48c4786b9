// The whole driver on one simulated device, for the fuzz targets.
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "portcls/host/HostPortCls.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

NTSTATUS RunDriverOn(std::shared_ptr<host::UsbDeviceModel> device,
                     const std::function<void(host::UsbBus&, host::UsbPort*)>& whileStarted,
                     bool generic) {
    // Cleared before the PnP manager is made, so the driver's DriverEntry sees an empty registry
    // and PortCls and the chosen creators.
    ResetHostForLoad(generic);
    // Stays STATUS_UNSUCCESSFUL when LoadDriver fails, since Plug is then never called to set it.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        auto pnp = std::make_unique<host::PnpManager>();
        auto bus = std::make_unique<host::UsbBus>(*pnp);
        // The traffic log would only grow: nothing reads it here.
        bus->Log().SetLogIsochronous(false);
        PDRIVER_OBJECT driver = nullptr;
        if (NT_SUCCESS(pnp->LoadDriver(DriverEntry, "globaltopo", &driver))) {
            host::UsbPort* port = bus->Plug(std::move(device), driver, &status);
            if (NT_SUCCESS(status) && port != nullptr && whileStarted) {
                whileStarted(*bus, port);
            }
        }
        // The bus is destroyed before the PnP manager it was built on; running the clock
        // afterwards finishes the work queued by removal and unload before the status returns.
        bus.reset();
        pnp.reset();
        host::Clock::RunUntilQuiet();
    }
    return status;
}

void ResetHostForLoad(bool generic) {
    host::Registry::Clear();
    host::PortCls::Reset();
    AdapterRestoreDefaultCreators();
    if (generic) {
        g_AdapterCreators = g_GenericAdapterCreators;
    }
}

bool KeepPoolOfInput(uint64_t mark, const host::PoolUsage& before) {
    // The input holds no pool allocated since `mark`, so there is nothing to keep.
    if (host::Pool::Outstanding(mark).empty()) {
        return true;
    }
    // The pool as a whole grew, so the held pool is not a remake of the start's objects.
    if (host::Pool::Usage() != before) {
        return false;
    }
    // Moves the fuzz main's mark to now, so the held pool is not reported as this input's leak.
    FuzzKeepAllocatedPool();
    return true;
}

void AbortOnPoolLeftSince(uint64_t mark) {
    host::Clock::RunUntilQuiet();
    std::string leaks = host::Pool::LeakReport(mark);
    if (!leaks.empty()) {
        std::fprintf(stderr, "fuzz: pool left after the kept start's removal:\n%s\n",
                     leaks.c_str());
        std::abort();
    }
}

} // namespace fuzz
