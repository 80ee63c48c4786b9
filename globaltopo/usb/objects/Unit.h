// CUnit: the base of every USB audio-control entity (terminal, unit, clock). It keeps a
// copy of the entity's descriptor, the HAL it belongs to and the control objects it
// created, newest first; the id is the descriptor's entity id and the type its subtype.
// The terminal, unit and clock classes derive from it.
#pragma once
#include "IUacEntity.h"
#include "framework/ObjectList.h"
#include "framework/UacObject.h"

// Pool tag of entities: "UAC1" in memory.
#define UNIT_ENTITY_TAG '1CAU'
// Pool tag of the descriptor copy and the object list: "AUAT" in memory.
#define UNIT_DESCRIPTOR_TAG 'TAUA'

class CUnit : public CUacObjectImpl<IUacEntity> {
public:
    // The id is provisional until the descriptor gives the real one.
    CUnit(PUNKNOWN UnknownOuter, ULONG ProvisionalId);
    ~CUnit() override;

    CUnit(const CUnit&) = delete;
    CUnit& operator=(const CUnit&) = delete;

    // IUacEntity
    STDMETHODIMP_(NTSTATUS) AttachDescriptor(const UCHAR* Descriptor, IAudioHal* Parent);
    STDMETHODIMP_(NTSTATUS) GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId);

    // Attaches a validated UAC1 entity descriptor and takes its id, type and sources.
    // Named apart from the control classes' Initialize so that none hides another.
    // Entity classes extend it with what they read from the device.
    virtual NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal);

    NTSTATUS LinkObject(IUacObject* Object);
    NTSTATUS GetObjectCount(PULONG Count);
    NTSTATUS GetObjectAt(ULONG Index, IUacObject** Object);
    NTSTATUS GetFirstObjectId(PULONG Id);
    NTSTATUS SetLinkedValues(ULONG Count, PCULONG Ids);

    const UCHAR* Descriptor() const { return m_pDescriptor; }

protected:
    IAudioHal* m_pParent;    // borrowed
    PUCHAR m_pDescriptor;    // paged pool, bLength bytes
    PCOBJECTLIST m_pObjects; // IUacObject, one reference each, newest first
};
typedef CUnit* PCUNIT;

// Whether a UAC_OBJECT_TYPE takes a single source (its first) when entities are linked.
BOOLEAN UnitTypeTakesSingleSource(ULONG Type);
