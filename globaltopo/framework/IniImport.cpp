// The INI import. Paged code at PASSIVE_LEVEL on the PnP thread; the reader is private
// to one call.
#include "IniImport.h"

#include "IniFile.h"
#include "Settings.h"

NTSTATUS IniImportSettings(PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();

    CIniFile* pIni = new (NonPagedPoolNx, INI_OBJECT_TAG) CIniFile(FunctionalDevice);
    if (pIni == NULL) {
        DbgPrint("IniImportSettings: no memory for the INI reader\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (NT_SUCCESS(pIni->Prepare(PhysicalDevice))) {
        ULONG fileVersion = pIni->ReadVersion();
        // A missing or unreadable "IniVersion" counts as 0: the import runs.
        ULONG storedVersion = 0;
        if (!NT_SUCCESS(AccessSetting(FunctionalDevice, SETTINGS_MODE_READ, &storedVersion,
                                      sizeof(storedVersion), INI_VERSION_VALUE))) {
            storedVersion = 0;
        }
        if (storedVersion < fileVersion && NT_SUCCESS(pIni->FindModule()) &&
            NT_SUCCESS(pIni->ApplyModuleSections())) {
            NTSTATUS status = AccessSetting(FunctionalDevice, SETTINGS_MODE_WRITE, &fileVersion,
                                            sizeof(fileVersion), INI_VERSION_VALUE);
            if (!NT_SUCCESS(status)) {
                DbgPrint("IniImportSettings: writing IniVersion failed 0x%x\n", status);
            }
        }
    }

    delete pIni;
    return STATUS_SUCCESS;
}
