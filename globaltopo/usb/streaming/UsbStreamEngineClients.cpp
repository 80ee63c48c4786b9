// CUsbStreamEngine: the client protocol. Clients register, open, start, stop, close and
// unregister in that order; the open clients are kept by kind (the highest opens the
// engine) and so are the started ones (the highest runs), and every receiver hears
// through a type-2 notification which client runs and whether the format changed.
#include "UsbStreamEngine.h"

// Which node list a started client's node joins.
enum ClientNodeList { NodeListNone, NodeListClient, NodeListTap };

// Kind 1 feeds the client list of a capture engine and the tap list of a render engine;
// kind 2 the other way round; other kinds pass no node.
static ClientNodeList NodeListFor(ULONG Capture, ULONG Kind) {
    if (Kind == 1) {
        return Capture ? NodeListClient : NodeListTap;
    }
    if (Kind == 2) {
        return Capture ? NodeListTap : NodeListClient;
    }
    return NodeListNone;
}

static BOOLEAN SameFormat(const WAVEFORMATEXTENSIBLE* First, const WAVEFORMATEXTENSIBLE* Second) {
    return RtlEqualMemory(First, Second, sizeof(WAVEFORMATEXTENSIBLE));
}

void CUsbStreamEngine::Broadcast(PCYCLIC_NOTIFY Notify) {
    if (m_pCyclicCallbackObject != NULL) {
        ExNotifyCallback(m_pCyclicCallbackObject, Notify, NULL);
    }
}

void CUsbStreamEngine::BroadcastFormat(PCYCLIC_CLIENT Client, BOOLEAN Changed) {
    PAGED_CODE();
    CYCLIC_NOTIFY notify;
    RtlZeroMemory(&notify, sizeof(notify));
    notify.Client = Client;
    notify.Type = CYCLIC_NOTIFY_FORMAT;
    notify.u.Format.FormatWord = Client->MsPerUrb | (Changed ? CYCLIC_NOTIFY_FORMAT_CHANGED : 0);
    notify.u.Format.UrbCount = Client->UrbCount;
    Broadcast(&notify);
}

void CUsbStreamEngine::SetEngineFormat(PCYCLIC_CLIENT Client) {
    RtlCopyMemory(&m_CurrentWaveFormat, &Client->Format, sizeof(WAVEFORMATEXTENSIBLE));
}

void CUsbStreamEngine::FreeClient(PCYCLIC_CLIENT Client) {
    ExFreePoolWithTag(Client, USB_STREAM_ENGINE_TAG);
}

// Stops and closes the engine as far as it is running or open, then opens it for
// Client, which becomes the opened client with its format the engine format.
// PASSIVE_LEVEL, under the engine mutex. *StartFrame: the frame Open returned (0 when
// it gave none). Open's failure leaves the engine closed.
NTSTATUS CUsbStreamEngine::ReopenFor(PCYCLIC_CLIENT Client, PULONG StartFrame) {
    PAGED_CODE();
    *StartFrame = 0;
    if (GetStreamState() == USB_STREAM_STATE_RUNNING) {
        Stop();
    }
    if (GetStreamState() == USB_STREAM_STATE_OPEN) {
        Close();
    }
    NTSTATUS status = Open(Client, StartFrame);
    if (!NT_SUCCESS(status)) {
        m_pOpenedClient = NULL;
        return status;
    }
    m_pOpenedClient = Client;
    SetEngineFormat(Client);
    return STATUS_SUCCESS;
}

// The engine cannot run: every started client leaves the started clients, inactive, with
// a message, so that none waits on a closed engine for transfers that never come.
// PASSIVE_LEVEL, under the engine mutex.
void CUsbStreamEngine::StopStartedClients(NTSTATUS Reason) {
    PAGED_CODE();
    PCYCLIC_CLIENT client;
    while ((client = GetTopAttachedClient()) != NULL) {
        RemoveAttachedClient(client->Registration);
        WriteBooleanRelease(&client->Active, FALSE);
        DbgPrint("%s kind %u stopped: the engine cannot run 0x%x\n", "CUsbStreamEngine",
                 client->Kind, Reason);
    }
    m_pRunningClient = NULL;
}

// Gives the engine back to Client after another client's change failed or went: opens
// it for Client and, when Client is the running client, tells every receiver and runs it
// from the frame Open returned plus 5. PASSIVE_LEVEL, under the engine mutex. Best
// effort: when the engine cannot open or run, it is closed, every started client is
// stopped (StopStartedClients) and the failure returned.
NTSTATUS CUsbStreamEngine::ResumeFor(PCYCLIC_CLIENT Client) {
    PAGED_CODE();
    ULONG frame = 0;
    NTSTATUS status = ReopenFor(Client, &frame);
    if (NT_SUCCESS(status) && Client == m_pRunningClient) {
        BroadcastFormat(Client, TRUE);
        status = Run(frame + 5, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s kind %u cannot run 0x%x\n", "CUsbStreamEngine::ResumeFor", Client->Kind,
                 status);
        Close();
        m_pOpenedClient = NULL;
        StopStartedClients(status);
    }
    return status;
}

// Registers a client of a format the engine carries, with its callback on the engine's
// callback object; *Client is its record and Client->Registration its handle.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null pointers and for milliseconds per
// URB or a URB count outside 1..10; FindFormat's failure for a format the engine does
// not carry; STATUS_INSUFFICIENT_RESOURCES, with nothing kept, when the record, the
// registration or the list node cannot be had.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::RegisterClient(ULONG Kind, PWAVEFORMATEXTENSIBLE Format, ULONG MsPerUrb,
                                 ULONG UrbCount, PCALLBACK_FUNCTION Callback, PVOID CallbackContext,
                                 PCYCLIC_CLIENT* Client) {
    PAGED_CODE();
    if (Client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Client = NULL;
    if (Format == NULL || Callback == NULL || MsPerUrb < 1 || MsPerUrb > CYCLIC_MAX_MS_PER_URB ||
        UrbCount < 1 || UrbCount > CYCLIC_MAX_URB_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    PCYCLIC_CLIENT record = NULL;
    NTSTATUS status = FindFormat(&Format->Format);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    record = static_cast<PCYCLIC_CLIENT>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CYCLIC_CLIENT), USB_STREAM_ENGINE_TAG));
    if (record == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->Kind = Kind;
    record->MsPerUrb = MsPerUrb;
    record->UrbCount = UrbCount;
    // FindFormat checked that an extensible format has its 40 bytes; a plain one has 18.
    RtlCopyMemory(&record->Format, Format,
                  Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                      : sizeof(WAVEFORMATEX));
    record->Direction = IsCapture();
    WriteBooleanRelease(&record->Active, FALSE);
    record->Registration = ExRegisterCallback(m_pCyclicCallbackObject, Callback, CallbackContext);
    if (record->Registration == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = AddRegisteredClient(record);
    if (!NT_SUCCESS(status)) {
        ExUnregisterCallback(record->Registration);
        goto Exit;
    }
    *Client = record;
    record = NULL;

Exit:
    if (record != NULL) {
        FreeClient(record);
    }
    m_EngineLock.Unlock();
    return status;
}

// Forgets a registered client that is not open: its callback goes and its record is
// freed. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL, nothing changed, for a client that is not
// registered or is still open.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::UnregisterClient(PVOID Handle) {
    PAGED_CODE();
    m_EngineLock.Lock();
    PCYCLIC_CLIENT client = RemoveRegisteredClient(Handle);
    m_EngineLock.Unlock();
    if (client == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ExUnregisterCallback(client->Registration);
    FreeClient(client);
    return STATUS_SUCCESS;
}

// Opens a registered client: when it is now the highest open kind, the engine is
// stopped, closed and opened for it. PASSIVE_LEVEL. *MsPerUrb: the opened client's;
// *StartFrame: the frame the engine's Open returned, 0 when it did not reopen.
// STATUS_INVALID_PARAMETER for a client that is not registered. Open's failure leaves
// the client registered and is returned; the engine goes back to the client now on top
// (ResumeFor), or stays closed with every started client stopped.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::OpenClient(PVOID Handle, PULONG MsPerUrb, PULONG StartFrame) {
    PAGED_CODE();
    if (MsPerUrb == NULL || StartFrame == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    ULONG frame = 0;
    PCYCLIC_CLIENT top = NULL;
    PCYCLIC_CLIENT client = FindRegisteredClient(Handle);
    NTSTATUS status = client != NULL ? InsertActiveClient(client) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    top = GetTopActiveClient();
    if (top != m_pOpenedClient || GetStreamState() == USB_STREAM_STATE_CLOSED) {
        status = ReopenFor(top, &frame);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s open for kind %u failed 0x%x\n", "CUsbStreamEngine::OpenClient", top->Kind,
                     status);
            RemoveActiveClient(Handle);
            // The open closed the engine under the clients opened before: the one now on
            // top gets it back, and runs again when it ran.
            PCYCLIC_CLIENT previous = GetTopActiveClient();
            if (previous != NULL && previous != top) {
                ResumeFor(previous);
            } else {
                StopStartedClients(status);
            }
            goto Exit;
        }
    }
    *MsPerUrb = m_pOpenedClient->MsPerUrb;
    *StartFrame = frame;
    RemoveRegisteredClient(Handle);
    status = STATUS_SUCCESS;

Exit:
    m_EngineLock.Unlock();
    return status;
}

// Starts an open client: the highest started kind runs. A new top client makes the
// engine stop, reopen when its format differs from the one the engine is open with, and
// run from StartFrame; every receiver hears of it. PASSIVE_LEVEL. *MsPerUrb: the
// running client's. STATUS_INVALID_PARAMETER on a closed engine or for a client that is
// not open or already started. When the new top cannot run, it is not started, the
// client that ran before runs again (ResumeFor: or is stopped when it cannot), and the
// failure is returned.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::StartClient(PVOID Handle, ULONG StartFrame, PULONG MsPerUrb, IDspNode* Node) {
    PAGED_CODE();
    if (MsPerUrb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    PCYCLIC_CLIENT previous = m_pRunningClient;
    PCYCLIC_CLIENT top = NULL;
    PCYCLIC_CLIENT client = NULL;
    if (GetStreamState() == USB_STREAM_STATE_CLOSED) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    client = FindActiveClient(Handle);
    status = client != NULL ? InsertAttachedClient(client) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    top = GetTopAttachedClient();
    if (top == previous) {
        BroadcastFormat(top, FALSE);
        WriteBooleanRelease(&client->Active, TRUE);
    } else {
        ULONG frame = StartFrame;
        if (GetStreamState() == USB_STREAM_STATE_RUNNING) {
            Stop();
        }
        // Buffers are sized for the format the engine was opened with.
        if (m_pOpenedClient == NULL || !SameFormat(&m_pOpenedClient->Format, &top->Format)) {
            status = ReopenFor(top, &frame);
            frame += 5;
        }
        if (NT_SUCCESS(status)) {
            m_pRunningClient = top;
            SetEngineFormat(top);
            BroadcastFormat(top, TRUE);
            WriteBooleanRelease(&client->Active, TRUE);
            status = Run(frame, TRUE);
        }
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s kind %u cannot run 0x%x\n", "CUsbStreamEngine::StartClient", top->Kind,
                     status);
            Close();
            RemoveAttachedClient(top->Registration);
            WriteBooleanRelease(&client->Active, FALSE);
            m_pRunningClient = previous;
            if (previous != NULL) {
                ResumeFor(previous);
            }
            goto Exit;
        }
    }
    if (Node != NULL) {
        switch (NodeListFor(IsCapture(), client->Kind)) {
        case NodeListClient:
            status = AddClientNode(Node);
            break;
        case NodeListTap:
            status = AddTapNode(Node);
            break;
        default:
            break;
        }
    }
    *MsPerUrb = m_pRunningClient->MsPerUrb;

Exit:
    m_EngineLock.Unlock();
    return status;
}

// Stops a started client, detaching its node. When another started client is now on
// top, the engine stops (its transfers in flight come back, still the stopping
// client's), then closes and reopens and runs for it (ResumeFor: a client that cannot
// run is stopped). PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER, with nothing changed, for a client that is not started or
// a node its kind cannot carry; a node that is not attached gives STATUS_UNSUCCESSFUL,
// nothing changed. Success once the client is stopped, whether or not the next one runs.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::StopClient(PVOID Handle, IDspNode* Node) {
    PAGED_CODE();
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    PCYCLIC_CLIENT top = NULL;
    PCYCLIC_CLIENT client = FindAttachedClient(Handle);
    if (client == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (Node != NULL) {
        switch (NodeListFor(IsCapture(), client->Kind)) {
        case NodeListClient:
            status = RemoveClientNode(Node);
            break;
        case NodeListTap:
            status = RemoveTapNode(Node);
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    RemoveAttachedClient(Handle);
    WriteBooleanRelease(&client->Active, FALSE);
    top = GetTopAttachedClient();
    if (top != m_pRunningClient || top == NULL) {
        // The transfers in flight were built for the stopping client's format and are
        // announced to the running client: it changes only once they are back.
        if (GetStreamState() == USB_STREAM_STATE_RUNNING) {
            Stop();
        }
        m_pRunningClient = top;
        if (top != NULL) {
            ResumeFor(top);
        }
    }

Exit:
    m_EngineLock.Unlock();
    return status;
}

// Closes an open client that is not started; it goes back to the registered clients.
// When no client is open the engine closes; when the highest open client changed while
// the engine is open and not running, the engine reopens for it, and runs again when
// that client is the started one on top (ResumeFor). PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a client that is not open, STATUS_INVALID_DEVICE_STATE
// for one still started; after the client is closed, the failure of a reopen or restart
// that could not give the engine back (every started client is then stopped).
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::CloseClient(PVOID Handle) {
    PAGED_CODE();
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS reopen = STATUS_SUCCESS;
    PCYCLIC_CLIENT top = NULL;
    PCYCLIC_CLIENT client = NULL;
    if (FindAttachedClient(Handle) != NULL) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    client = RemoveActiveClient(Handle);
    if (client == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    top = GetTopActiveClient();
    if (top == NULL) {
        if (GetStreamState() == USB_STREAM_STATE_RUNNING) {
            Stop();
        }
        Close();
        m_pOpenedClient = NULL;
    } else if (top != m_pOpenedClient && GetStreamState() == USB_STREAM_STATE_OPEN) {
        // The closing client had taken the engine from the clients below it; a started one
        // runs again.
        reopen = ResumeFor(top);
    }
    if (top != NULL && GetStreamState() != USB_STREAM_STATE_CLOSED) {
        m_pOpenedClient = top;
    }
    // Back among the registered clients, so that UnregisterClient finds it.
    status = AddRegisteredClient(client);
    if (!NT_SUCCESS(status)) {
        ExUnregisterCallback(client->Registration);
        FreeClient(client);
        goto Exit;
    }
    status = reopen;

Exit:
    m_EngineLock.Unlock();
    return status;
}
