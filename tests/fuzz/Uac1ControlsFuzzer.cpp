// The UAC1 control-entity parser under libFuzzer: each input is an audio-control
// interface descriptor and what follows it, parsed into a HAL's entity list and
// released again.
#include "FuzzTarget.h"

#include "framework/AudioHal.h"
#include "usb/Uac1ControlParser.h"

#include <vector>

namespace {

// The UAC1 HAL's entity list, newest first, one reference each.
class CFuzzHal : public CAudioHal, public IUacEntityList {
public:
    CFuzzHal() : CAudioHal(nullptr) {}
    ~CFuzzHal() override {
        for (PCUNIT entity : m_entities) {
            entity->Release();
        }
    }
    NTSTATUS AddEntity(PCUNIT entity) override {
        entity->AddRef();
        m_entities.insert(m_entities.begin(), entity);
        return STATUS_SUCCESS;
    }
    NTSTATUS FindEntityById(ULONG id, PCUNIT* entity) override {
        for (PCUNIT candidate : m_entities) {
            if (candidate->GetId() == id) {
                *entity = candidate;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    ULONG GetEntityCount() override { return static_cast<ULONG>(m_entities.size()); }
    NTSTATUS GetEntityAt(ULONG index, PCUNIT* entity) override {
        if (index >= m_entities.size()) {
            return STATUS_UNSUCCESSFUL;
        }
        *entity = m_entities[index];
        return STATUS_SUCCESS;
    }

private:
    std::vector<PCUNIT> m_entities;
};

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the input is a read past the allocation.
    std::vector<uint8_t> bytes(data, data + size);
    CFuzzHal* hal = new (NonPagedPoolNx, 'zzuF') CFuzzHal();
    if (hal == nullptr) {
        return;
    }
    hal->NonDelegatingAddRef();
    Uac1ParseControlEntities(reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes.data()),
                             static_cast<ULONG>(bytes.size()), static_cast<IAudioHal*>(hal), hal);
    hal->NonDelegatingRelease();
}
