// CUnit: the base of every USB audio-control entity (terminal, unit, clock). It keeps a
// copy of the entity's descriptor, the HAL it belongs to and the control objects it
// created, newest first; the id is the descriptor's entity id and the type its subtype.
// The terminal, unit and clock classes derive from it.
#pragma once
#include "IUacEntity.h"
#include "usb/IUsbDevice.h"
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

    // Attaches a validated entity descriptor and takes its id, type (its subtype) and
    // sources where EntitySources finds them. Named apart from the control classes'
    // Initialize so that none hides another. Entity classes extend it with what they
    // read from the device.
    virtual NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal);

    NTSTATUS LinkObject(IUacObject* Object);
    NTSTATUS GetObjectCount(PULONG Count);
    NTSTATUS GetObjectAt(ULONG Index, IUacObject** Object);
    NTSTATUS GetFirstObjectId(PULONG Id);
    NTSTATUS SetLinkedValues(ULONG Count, PCULONG Ids);

    const UCHAR* Descriptor() const { return m_pDescriptor; }

protected:
    // The source ids of an entity descriptor in the layout of the entity's class
    // version: UAC1 here, UAC2 in the UAC2 entities. FALSE for a descriptor that is no
    // entity of that version or too short for its layout. Any IRQL.
    virtual BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources);
    // The parent's IUsbDevice, referenced. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE
    // without a parent; the query's failure.
    NTSTATUS QueryDevice(IUsbDevice** Device);
    // Takes a newly created object with its creation reference: when Initialized is a
    // success it goes into the HAL's object list and is linked here; the creation
    // reference is released either way. PASSIVE_LEVEL. Initialized, or the listing's or
    // linking's failure. Should the entity's set-up fail later, the parser takes every
    // object it listed off the HAL's list again before the entity goes.
    NTSTATUS AdoptObject(IAudioHal* Hal, IUacObject* Object, NTSTATUS Initialized);
    // One request to this entity through the parent's IUsbDevice (Uac1EntityRequest).
    // PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE without a parent; the query's or the
    // request's failure.
    NTSTATUS SendEntityRequest(USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value,
                               PVOID Buffer, USHORT Length, USHORT Required = 0,
                               PULONG Received = NULL);

    IAudioHal* m_pParent;    // borrowed
    PUCHAR m_pDescriptor;    // paged pool, bLength bytes
    PCOBJECTLIST m_pObjects; // IUacObject, one reference each, newest first
};
typedef CUnit* PCUNIT;

// The UAC1 layouts: terminals, mixer, selector and feature units. Any IRQL.
BOOLEAN Uac1EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources);

// Whether a UAC_OBJECT_TYPE takes a single source (its first) when entities are linked.
BOOLEAN UnitTypeTakesSingleSource(ULONG Type);
