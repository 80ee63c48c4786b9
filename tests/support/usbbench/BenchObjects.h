// The driver-side objects of every bench that starts the driver on a simulated USB
// device: a device object whose ConfigureDevice is the branded adapter's first steps and
// leaves the HAL to the bench, and a one-pin topology miniport named "GlobalTopo".
// Header-only and free of gtest, so the fuzz targets share it with the test benches.
#pragma once
#include "framework/AudioHal.h"
#include "framework/ISubdeviceName.h"
#include "../TestMiniports.h"
#include "usb/TAVORINDevice.h"

#include <ksmedia.h>
#include <portcls.h>

namespace usbdevice_test {

// The USB device object as the branded adapter starts it, the HAL left to the bench:
// each bench's UsbCreateUSBHal creates it, usually through AdoptControlInterfaceHal.
class CBenchUsbDevice : public TAVORINDevice {
public:
    explicit CBenchUsbDevice(PUNKNOWN UnknownOuter) : TAVORINDevice(UnknownOuter) {}

    // The branded adapter's first steps (IRP stack size, descriptors, configuration, bus
    // interface), then the HAL's creation and initialisation; no device strings and no
    // ASIO set-up. The first failure.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override { return ConfigureUsbAndHal(); }
    // Never the branded headset's recognition: every bench names its own HAL.
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal() override = 0;

protected:
    // Any audio function: records the audio control interface's number, then has
    // `create` make the HAL (aggregated with this object, one non-delegating reference)
    // and adopts it. STATUS_UNSUCCESSFUL without an audio control interface; the
    // creator's failure.
    template <typename Create> NTSTATUS AdoptControlInterfaceHal(Create create) {
        if (FindAudioControlInterface() == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        CAudioHal* hal = nullptr;
        NTSTATUS status = create(static_cast<IAudioHal*>(this), &hal);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return AdoptHal(hal);
    }
};

// The one bridge pin's filter, with the audio and topology categories or with none.
inline const PCFILTER_DESCRIPTOR& BridgeTopologyDescription(bool categorised) {
    static KSDATARANGE range = {{sizeof(KSDATARANGE),
                                 0,
                                 0,
                                 0,
                                 {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                 {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                 {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
    static const PKSDATARANGE ranges[] = {&range};
    static PCPIN_DESCRIPTOR pin = [] {
        PCPIN_DESCRIPTOR p = {};
        p.KsPinDescriptor.DataRangesCount = 1;
        p.KsPinDescriptor.DataRanges = ranges;
        p.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        return p;
    }();
    static GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
    auto describe = [](bool withCategories) {
        PCFILTER_DESCRIPTOR f = {};
        f.PinSize = sizeof(PCPIN_DESCRIPTOR);
        f.PinCount = 1;
        f.Pins = &pin;
        f.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        if (withCategories) {
            f.CategoryCount = 2;
            f.Categories = categories;
        }
        return f;
    };
    static PCFILTER_DESCRIPTOR plain = describe(false);
    static PCFILTER_DESCRIPTOR withCategories = describe(true);
    return categorised ? withCategories : plain;
}

// The topology miniport: named "GlobalTopo", one bridge pin.
class CBridgeTopology : public CTestNamedTopology {
public:
    CBridgeTopology(PUNKNOWN outer, const PCFILTER_DESCRIPTOR& filter)
        : CTestNamedTopology(outer, &filter) {
        SetName(u"GlobalTopo");
    }

    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG pin) {
        return *pin == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
};

// Creates the topology miniport with that filter from `pool` with `tag`.
inline NTSTATUS CreateBridgeTopology(PUNKNOWN* unknown, PUNKNOWN outer, POOL_TYPE pool, ULONG tag,
                                     const PCFILTER_DESCRIPTOR& filter) {
    auto* miniport = new (pool, tag) CBridgeTopology(outer, filter);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportTopology*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace usbdevice_test
