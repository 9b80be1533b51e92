/* A test virtual host-controller driver, for running the service under Wine.
 *
 * Two device objects:
 *   - the service device, reached through the device path of the driver's
 *     interface: plug-in (0x2A4000), unplug (0x2A4004), and the PDU stream
 *     (each completed read hands over exactly one PDU, each write is one PDU);
 *   - the control device (\\.\NxrTestDriverControl), through which a test
 *     program plays the desktop's USB stack and sets how the service device
 *     answers. See nxr_test_control.h for both.
 *
 * Every request that waits (a read with nothing queued, an unplug that is
 * completed later or never, a write left pending, a take with nothing
 * written) sits on a list with a cancel routine, and IRP_MJ_CLEANUP ends
 * whatever the closing file left behind. One spin lock guards all the state. */
#include <ntddk.h>

#include "nxr_test_control.h"

/* Shown as "NxTt" in pool listings. */
#define NXT_POOL_TAG ((ULONG)'N' | ((ULONG)'x' << 8) | ((ULONG)'T' << 16) | ((ULONG)'t' << 24))

/* Declared by ntifs.h, which a driver of this kind has no other use for. */
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);

/* What a queued IRP is, kept in Tail.Overlay.DriverContext[0]. */
enum irp_kind { KIND_READ = 1, KIND_WRITE, KIND_UNPLUG, KIND_TAKE };
/* DriverContext[1]: an unplug's record index; [2]: its deadline in ms (delayed
 * ones); [3]: non-zero for a delayed unplug. */

/* One PDU (or read failure) waiting for a read, or one PDU the service wrote. */
typedef struct pdu_entry {
    LIST_ENTRY link;
    NTSTATUS status; /* for a read: STATUS_SUCCESS, or the failure to report */
    ULONG length;
    UCHAR data[1];
} pdu_entry;

static struct {
    KSPIN_LOCK lock;
    PDEVICE_OBJECT service;
    PDEVICE_OBJECT control;
    BOOLEAN service_link;
    BOOLEAN control_link;

    LIST_ENTRY for_reads; /* pdu_entry */
    LIST_ENTRY written;   /* pdu_entry */
    ULONGLONG queued_bytes_for_reads;
    ULONGLONG queued_bytes_written;

    LIST_ENTRY pending_reads; /* IRPs */
    LIST_ENTRY pending_writes;
    LIST_ENTRY pending_unplugs;
    LIST_ENTRY pending_takes;

    struct nxt_state state;
    struct nxt_plug_in_entry plug_ins[NXT_MAX_RECORDS];
    struct nxt_unplug_entry unplugs[NXT_MAX_RECORDS];

    LARGE_INTEGER start;
    LARGE_INTEGER frequency;

    HANDLE worker;
    KEVENT wake;
    BOOLEAN stopping;
} g;

static void default_behaviour(struct nxt_behaviour *b)
{
    RtlZeroMemory(b, sizeof *b);
    b->port = 1;
    b->unplug_mode = NXT_UNPLUG_AT_ONCE;
    b->write_mode = NXT_WRITE_ACCEPT;
    b->write_status = (int)STATUS_UNSUCCESSFUL;
}

/* Milliseconds since DriverEntry. */
static ULONGLONG now_ms(void)
{
    LARGE_INTEGER now = KeQueryPerformanceCounter(NULL);
    if (g.frequency.QuadPart <= 0) return 0;
    return (ULONGLONG)(now.QuadPart - g.start.QuadPart) * 1000u / (ULONGLONG)g.frequency.QuadPart;
}

static enum irp_kind kind_of(PIRP irp) { return (enum irp_kind)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0]; }

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* ---- counting (the lock is held) ------------------------------------------ */

static unsigned int *pending_counter(enum irp_kind kind)
{
    switch (kind) {
    case KIND_READ: return &g.state.pending_reads;
    case KIND_WRITE: return &g.state.pending_writes;
    case KIND_UNPLUG: return &g.state.pending_unplugs;
    case KIND_TAKE: return &g.state.pending_takes;
    }
    return NULL;
}

/* An IRP ended by cancellation (its cancel routine, a cleanup, or a cancel
 * that came before it could wait); it no longer counts as pending. */
static void count_cancelled(PIRP irp)
{
    enum irp_kind kind = kind_of(irp);
    switch (kind) {
    case KIND_READ: ++g.state.reads_cancelled; break;
    case KIND_WRITE: ++g.state.writes_cancelled; break;
    case KIND_UNPLUG: {
        ULONG_PTR index = (ULONG_PTR)irp->Tail.Overlay.DriverContext[1];
        ++g.state.unplugs_cancelled;
        if (index < NXT_MAX_RECORDS) {
            g.unplugs[index].outcome = NXT_UNPLUG_OUTCOME_CANCELLED;
            g.unplugs[index].end_ms = now_ms();
        }
        break;
    }
    case KIND_TAKE: break;
    }
}

/* ---- the IRP lists ---------------------------------------------------------- */

static VOID cancel_queued(PDEVICE_OBJECT device, PIRP irp);

/* Queues an IRP of `kind` on `list`; STATUS_PENDING, or STATUS_CANCELLED when
 * it was cancelled before it could wait (then it is completed here). The lock
 * is held on entry and released on return. */
static NTSTATUS queue_irp_and_unlock(PLIST_ENTRY list, PIRP irp, enum irp_kind kind, KIRQL irql)
{
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)kind;
    IoSetCancelRoutine(irp, cancel_queued);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        /* Cancelled already, and the routine was taken back before it ran. */
        count_cancelled(irp);
        KeReleaseSpinLock(&g.lock, irql);
        return finish(irp, STATUS_CANCELLED, 0);
    }
    /* Either not cancelled, or the cancel routine is on its way: it takes the
     * lock and removes the IRP from the list, so the IRP goes on it now. */
    IoMarkIrpPending(irp);
    InsertTailList(list, &irp->Tail.Overlay.ListEntry);
    ++*pending_counter(kind);
    KeReleaseSpinLock(&g.lock, irql);
    return STATUS_PENDING;
}

/* Removes an IRP from its list for completion (the lock is held); false when
 * its cancel routine has started, which then completes it. */
static BOOLEAN claim_irp(PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        /* The cancel routine removes it again: harmless on a lone entry. */
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        return FALSE;
    }
    --*pending_counter(kind_of(irp));
    return TRUE;
}

/* The oldest IRP of `list` that is not being cancelled, claimed; or NULL. */
static PIRP claim_first(PLIST_ENTRY list)
{
    while (!IsListEmpty(list)) {
        PIRP irp = CONTAINING_RECORD(list->Flink, IRP, Tail.Overlay.ListEntry);
        if (claim_irp(irp)) return irp;
    }
    return NULL;
}

static VOID cancel_queued(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    UNREFERENCED_PARAMETER(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g.lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    --*pending_counter(kind_of(irp));
    count_cancelled(irp);
    KeReleaseSpinLock(&g.lock, irql);
    finish(irp, STATUS_CANCELLED, 0);
}

/* Moves every IRP of `list` belonging to `file` (any file when NULL) to
 * `done`, claimed; returns how many (the lock is held). */
static unsigned int claim_for_file(PLIST_ENTRY list, PFILE_OBJECT file, PLIST_ENTRY done)
{
    unsigned int n = 0;
    PLIST_ENTRY at = list->Flink;
    while (at != list) {
        PIRP irp = CONTAINING_RECORD(at, IRP, Tail.Overlay.ListEntry);
        at = at->Flink;
        if (file != NULL && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (!claim_irp(irp)) continue;
        count_cancelled(irp);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
        ++n;
    }
    return n;
}

/* Completes every IRP on `done` with the outcome already in its IoStatus
 * (the lock is not held). */
static void complete_all(PLIST_ENTRY done)
{
    while (!IsListEmpty(done)) {
        PLIST_ENTRY entry = RemoveHeadList(done);
        IoCompleteRequest(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
    }
}

/* ---- PDU entries ------------------------------------------------------------- */

static pdu_entry *new_entry(const void *data, ULONG length, NTSTATUS status)
{
    pdu_entry *entry = (pdu_entry *)ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(pdu_entry, data) + length + 1,
                                                          NXT_POOL_TAG);
    if (entry == NULL) return NULL;
    entry->status = status;
    entry->length = length;
    if (length > 0) RtlCopyMemory(entry->data, data, length);
    return entry;
}

static void free_entries(PLIST_ENTRY list)
{
    while (!IsListEmpty(list)) ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(list), pdu_entry, link), NXT_POOL_TAG);
}

/* Fills a read with `entry` and marks the IRP's outcome (the lock is held).
 * The entry is used up either way. */
static void fill_read(PIRP irp, pdu_entry *entry)
{
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ++g.state.reads_completed;
    irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(entry->status)) {
        irp->IoStatus.Status = entry->status;
    } else if (entry->length > room) {
        /* One read, one whole PDU: one that does not fit is dropped. */
        ++g.state.oversized_reads;
        irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
    } else {
        if (entry->length > 0) RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, entry->data, entry->length);
        g.state.bytes_read += entry->length;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = entry->length;
    }
}

/* Fills a take with the oldest written PDU when there is one; false when
 * there is none (the lock is held). */
static BOOLEAN fill_take(PIRP irp)
{
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    pdu_entry *entry;
    if (IsListEmpty(&g.written)) return FALSE;
    entry = CONTAINING_RECORD(g.written.Flink, pdu_entry, link);
    irp->IoStatus.Information = 0;
    if (entry->length > room) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        return TRUE;
    }
    RemoveEntryList(&entry->link);
    --g.state.queued_written;
    g.queued_bytes_written -= entry->length;
    if (entry->length > 0) RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, entry->data, entry->length);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = entry->length;
    ExFreePoolWithTag(entry, NXT_POOL_TAG);
    return TRUE;
}

/* Hands queued PDUs to waiting reads, and written PDUs to waiting takes,
 * moving the IRPs so completed to `done` (the lock is held). */
static void match_waiters(PLIST_ENTRY done, PLIST_ENTRY used)
{
    while (!IsListEmpty(&g.for_reads) && !IsListEmpty(&g.pending_reads)) {
        PIRP irp = claim_first(&g.pending_reads);
        pdu_entry *entry;
        if (irp == NULL) break;
        entry = CONTAINING_RECORD(RemoveHeadList(&g.for_reads), pdu_entry, link);
        --g.state.queued_for_reads;
        g.queued_bytes_for_reads -= entry->length;
        fill_read(irp, entry);
        InsertTailList(used, &entry->link);
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    }
    while (!IsListEmpty(&g.written) && !IsListEmpty(&g.pending_takes)) {
        PIRP irp = claim_first(&g.pending_takes);
        if (irp == NULL) break;
        fill_take(irp);
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
        if (irp->IoStatus.Status == STATUS_BUFFER_TOO_SMALL) break; /* the next take gets a chance later */
    }
}

/* Completes what match_waiters gathered and frees the entries it used up. */
static void release_matched(PLIST_ENTRY done, PLIST_ENTRY used)
{
    complete_all(done);
    free_entries(used);
}

/* ---- the service device ------------------------------------------------------ */

static NTSTATUS service_read(PIRP irp)
{
    KIRQL irql;
    NTSTATUS status;
    KeAcquireSpinLock(&g.lock, &irql);
    ++g.state.reads;
    if (IsListEmpty(&g.pending_reads) && !IsListEmpty(&g.for_reads)) {
        pdu_entry *entry = CONTAINING_RECORD(RemoveHeadList(&g.for_reads), pdu_entry, link);
        --g.state.queued_for_reads;
        g.queued_bytes_for_reads -= entry->length;
        fill_read(irp, entry);
        KeReleaseSpinLock(&g.lock, irql);
        ExFreePoolWithTag(entry, NXT_POOL_TAG);
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    return queue_irp_and_unlock(&g.pending_reads, irp, KIND_READ, irql);
}

static NTSTATUS service_write(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Write.Length;
    struct nxt_behaviour behaviour;
    pdu_entry *entry = NULL;
    LIST_ENTRY done, used;
    KIRQL irql;

    KeAcquireSpinLock(&g.lock, &irql);
    ++g.state.writes;
    behaviour = g.state.behaviour;
    if (behaviour.write_mode == NXT_WRITE_PENDING) return queue_irp_and_unlock(&g.pending_writes, irp, KIND_WRITE, irql);
    if (behaviour.write_mode == NXT_WRITE_FAIL) {
        ++g.state.writes_completed;
        KeReleaseSpinLock(&g.lock, irql);
        return finish(irp, NT_SUCCESS(behaviour.write_status) ? STATUS_UNSUCCESSFUL : (NTSTATUS)behaviour.write_status,
                      0);
    }
    KeReleaseSpinLock(&g.lock, irql);

    if (length > NXT_MAX_PDU_BYTES) goto refuse;
    entry = new_entry(irp->AssociatedIrp.SystemBuffer, length, STATUS_SUCCESS);
    if (entry == NULL) goto refuse;

    InitializeListHead(&done);
    InitializeListHead(&used);
    KeAcquireSpinLock(&g.lock, &irql);
    if (g.queued_bytes_written + length > NXT_MAX_QUEUED_BYTES) {
        KeReleaseSpinLock(&g.lock, irql);
        ExFreePoolWithTag(entry, NXT_POOL_TAG);
        goto refuse;
    }
    InsertTailList(&g.written, &entry->link);
    ++g.state.queued_written;
    g.queued_bytes_written += length;
    g.state.bytes_written += length;
    ++g.state.writes_completed;
    match_waiters(&done, &used);
    KeReleaseSpinLock(&g.lock, irql);
    release_matched(&done, &used);
    return finish(irp, STATUS_SUCCESS, length);

refuse:
    KeAcquireSpinLock(&g.lock, &irql);
    ++g.state.writes_completed;
    KeReleaseSpinLock(&g.lock, irql);
    return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
}

static NTSTATUS service_plug_in(PIRP irp, PIO_STACK_LOCATION stack)
{
    UCHAR *buffer = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    struct nxt_plug_in_entry record;
    BOOLEAN refused;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != NXT_PLUG_IN_RECORD_SIZE ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < NXT_PLUG_IN_RECORD_SIZE || buffer == NULL)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);

    RtlZeroMemory(&record, sizeof record);
    RtlCopyMemory(record.record, buffer, NXT_PLUG_IN_RECORD_SIZE);
    record.time_ms = now_ms();
    KeAcquireSpinLock(&g.lock, &irql);
    refused = g.state.behaviour.plug_in_refusals > 0;
    if (refused) {
        --g.state.behaviour.plug_in_refusals;
        ++g.state.plug_ins_refused;
    }
    record.refused = refused ? 1 : 0;
    record.port = refused ? 0 : g.state.behaviour.port;
    if (g.state.plug_ins < NXT_MAX_RECORDS) g.plug_ins[g.state.plug_ins] = record;
    ++g.state.plug_ins;
    KeReleaseSpinLock(&g.lock, irql);

    if (refused) return finish(irp, STATUS_UNSUCCESSFUL, 0);
    RtlZeroMemory(buffer, NXT_PLUG_IN_RECORD_SIZE);
    buffer[NXT_PLUG_IN_PORT_OFFSET] = (UCHAR)record.port;
    return finish(irp, STATUS_SUCCESS, NXT_PLUG_IN_RECORD_SIZE);
}

static NTSTATUS service_unplug(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG_PTR index;
    ULONG mode;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != NXT_UNPLUG_RECORD_SIZE ||
        irp->AssociatedIrp.SystemBuffer == NULL)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);

    KeAcquireSpinLock(&g.lock, &irql);
    index = g.state.unplugs++;
    mode = g.state.behaviour.unplug_mode;
    if (index < NXT_MAX_RECORDS) {
        RtlZeroMemory(&g.unplugs[index], sizeof g.unplugs[index]);
        RtlCopyMemory(g.unplugs[index].record, irp->AssociatedIrp.SystemBuffer, NXT_UNPLUG_RECORD_SIZE);
        g.unplugs[index].time_ms = now_ms();
        g.unplugs[index].outcome = NXT_UNPLUG_OUTCOME_PENDING;
    }
    if (mode == NXT_UNPLUG_AT_ONCE) {
        ++g.state.unplugs_completed;
        if (index < NXT_MAX_RECORDS) {
            g.unplugs[index].outcome = NXT_UNPLUG_OUTCOME_COMPLETED;
            g.unplugs[index].end_ms = g.unplugs[index].time_ms;
        }
        KeReleaseSpinLock(&g.lock, irql);
        return finish(irp, STATUS_SUCCESS, 0);
    }
    irp->Tail.Overlay.DriverContext[1] = (PVOID)index;
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)(now_ms() + g.state.behaviour.unplug_delay_ms);
    irp->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)(mode == NXT_UNPLUG_LATER ? 1 : 0);
    if (mode == NXT_UNPLUG_LATER) KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    return queue_irp_and_unlock(&g.pending_unplugs, irp, KIND_UNPLUG, irql);
}

static NTSTATUS service_control(PIRP irp, PIO_STACK_LOCATION stack)
{
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case NXT_IOCTL_PLUG_IN: return service_plug_in(irp, stack);
    case NXT_IOCTL_UNPLUG: return service_unplug(irp, stack);
    }
    return finish(irp, STATUS_INVALID_PARAMETER, 0);
}

/* Completes the delayed unplugs that are due; the time to wait until the next
 * one, in ms, or 0 when none is left. */
static ULONGLONG complete_due_unplugs(void)
{
    LIST_ENTRY done;
    ULONGLONG next = 0;
    ULONGLONG now = now_ms();
    PLIST_ENTRY at;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    at = g.pending_unplugs.Flink;
    while (at != &g.pending_unplugs) {
        PIRP irp = CONTAINING_RECORD(at, IRP, Tail.Overlay.ListEntry);
        ULONGLONG due = (ULONGLONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[2];
        at = at->Flink;
        if (irp->Tail.Overlay.DriverContext[3] == NULL) continue;
        if (due > now) {
            if (next == 0 || due - now < next) next = due - now;
            continue;
        }
        if (!claim_irp(irp)) continue;
        {
            ULONG_PTR index = (ULONG_PTR)irp->Tail.Overlay.DriverContext[1];
            ++g.state.unplugs_completed;
            if (index < NXT_MAX_RECORDS) {
                g.unplugs[index].outcome = NXT_UNPLUG_OUTCOME_COMPLETED;
                g.unplugs[index].end_ms = now;
            }
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&g.lock, irql);
    complete_all(&done);
    return next;
}

/* Completes delayed unplugs when they are due, until the driver unloads. */
static VOID worker(PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    for (;;) {
        ULONGLONG next = complete_due_unplugs();
        LARGE_INTEGER timeout;
        BOOLEAN stopping;
        KIRQL irql;
        KeAcquireSpinLock(&g.lock, &irql);
        stopping = g.stopping;
        KeReleaseSpinLock(&g.lock, irql);
        if (stopping) break;
        timeout.QuadPart = -(LONGLONG)(next * 10000u);
        KeWaitForSingleObject(&g.wake, Executive, KernelMode, FALSE, next != 0 ? &timeout : NULL);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- the control device ------------------------------------------------------- */

static NTSTATUS control_push(PIRP irp, PIO_STACK_LOCATION stack, BOOLEAN failure)
{
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const void *input = irp->AssociatedIrp.SystemBuffer;
    pdu_entry *entry;
    LIST_ENTRY done, used;
    KIRQL irql;

    if (failure) {
        LONG status;
        if (length != sizeof status || input == NULL) return finish(irp, STATUS_INVALID_PARAMETER, 0);
        RtlCopyMemory(&status, input, sizeof status);
        entry = new_entry(NULL, 0, (NTSTATUS)status);
    } else {
        if (length > NXT_MAX_PDU_BYTES || (length > 0 && input == NULL)) return finish(irp, STATUS_INVALID_PARAMETER, 0);
        entry = new_entry(input, length, STATUS_SUCCESS);
    }
    if (entry == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);

    InitializeListHead(&done);
    InitializeListHead(&used);
    KeAcquireSpinLock(&g.lock, &irql);
    if (g.queued_bytes_for_reads + entry->length > NXT_MAX_QUEUED_BYTES) {
        KeReleaseSpinLock(&g.lock, irql);
        ExFreePoolWithTag(entry, NXT_POOL_TAG);
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    InsertTailList(&g.for_reads, &entry->link);
    ++g.state.queued_for_reads;
    g.queued_bytes_for_reads += entry->length;
    match_waiters(&done, &used);
    KeReleaseSpinLock(&g.lock, irql);
    release_matched(&done, &used);
    return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS control_take(PIRP irp, BOOLEAN wait)
{
    KIRQL irql;
    NTSTATUS status;
    KeAcquireSpinLock(&g.lock, &irql);
    /* Waiting takes are served in the order they came. */
    if ((!wait || IsListEmpty(&g.pending_takes)) && fill_take(irp)) {
        KeReleaseSpinLock(&g.lock, irql);
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (!wait) {
        KeReleaseSpinLock(&g.lock, irql);
        return finish(irp, STATUS_NO_MORE_ENTRIES, 0);
    }
    return queue_irp_and_unlock(&g.pending_takes, irp, KIND_TAKE, irql);
}

static NTSTATUS control_set_behaviour(PIRP irp, PIO_STACK_LOCATION stack)
{
    struct nxt_behaviour behaviour;
    KIRQL irql;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof behaviour || irp->AssociatedIrp.SystemBuffer == NULL)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(&behaviour, irp->AssociatedIrp.SystemBuffer, sizeof behaviour);
    if (behaviour.unplug_mode > NXT_UNPLUG_NEVER || behaviour.write_mode > NXT_WRITE_PENDING ||
        behaviour.unplug_delay_ms > 600000u)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);
    KeAcquireSpinLock(&g.lock, &irql);
    g.state.behaviour = behaviour;
    KeReleaseSpinLock(&g.lock, irql);
    return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS control_get_state(PIRP irp, PIO_STACK_LOCATION stack)
{
    KIRQL irql;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(struct nxt_state) ||
        irp->AssociatedIrp.SystemBuffer == NULL)
        return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    KeAcquireSpinLock(&g.lock, &irql);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &g.state, sizeof g.state);
    KeReleaseSpinLock(&g.lock, irql);
    return finish(irp, STATUS_SUCCESS, sizeof(struct nxt_state));
}

static NTSTATUS control_get_records(PIRP irp, PIO_STACK_LOCATION stack, BOOLEAN plug_ins)
{
    const ULONG size = plug_ins ? sizeof(struct nxt_plug_in_entry) : sizeof(struct nxt_unplug_entry);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength / size;
    ULONG first, count, n;
    KIRQL irql;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof first || irp->AssociatedIrp.SystemBuffer == NULL)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(&first, irp->AssociatedIrp.SystemBuffer, sizeof first);
    KeAcquireSpinLock(&g.lock, &irql);
    count = plug_ins ? g.state.plug_ins : g.state.unplugs;
    if (count > NXT_MAX_RECORDS) count = NXT_MAX_RECORDS;
    n = first < count ? count - first : 0;
    if (n > room) n = room;
    if (n > 0) {
        if (plug_ins)
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &g.plug_ins[first], n * size);
        else
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &g.unplugs[first], n * size);
    }
    KeReleaseSpinLock(&g.lock, irql);
    return finish(irp, STATUS_SUCCESS, n * size);
}

static NTSTATUS control_reset(PIRP irp)
{
    LIST_ENTRY for_reads, written;
    struct nxt_state kept;
    KIRQL irql;
    InitializeListHead(&for_reads);
    InitializeListHead(&written);
    KeAcquireSpinLock(&g.lock, &irql);
    /* Move the queues out, to free them outside the lock. */
    if (!IsListEmpty(&g.for_reads)) {
        for_reads = g.for_reads;
        for_reads.Flink->Blink = &for_reads;
        for_reads.Blink->Flink = &for_reads;
        InitializeListHead(&g.for_reads);
    }
    if (!IsListEmpty(&g.written)) {
        written = g.written;
        written.Flink->Blink = &written;
        written.Blink->Flink = &written;
        InitializeListHead(&g.written);
    }
    g.queued_bytes_for_reads = 0;
    g.queued_bytes_written = 0;
    kept = g.state;
    RtlZeroMemory(&g.state, sizeof g.state);
    g.state.open_service_handles = kept.open_service_handles;
    g.state.open_control_handles = kept.open_control_handles;
    g.state.pending_reads = kept.pending_reads;
    g.state.pending_writes = kept.pending_writes;
    g.state.pending_unplugs = kept.pending_unplugs;
    g.state.pending_takes = kept.pending_takes;
    default_behaviour(&g.state.behaviour);
    RtlZeroMemory(g.plug_ins, sizeof g.plug_ins);
    RtlZeroMemory(g.unplugs, sizeof g.unplugs);
    KeReleaseSpinLock(&g.lock, irql);
    free_entries(&for_reads);
    free_entries(&written);
    return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS control_control(PIRP irp, PIO_STACK_LOCATION stack)
{
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case NXT_IOCTL_PUSH_PDU: return control_push(irp, stack, FALSE);
    case NXT_IOCTL_PUSH_READ_FAILURE: return control_push(irp, stack, TRUE);
    case NXT_IOCTL_TAKE_WRITTEN: return control_take(irp, TRUE);
    case NXT_IOCTL_POLL_WRITTEN: return control_take(irp, FALSE);
    case NXT_IOCTL_SET_BEHAVIOUR: return control_set_behaviour(irp, stack);
    case NXT_IOCTL_GET_STATE: return control_get_state(irp, stack);
    case NXT_IOCTL_GET_PLUG_INS: return control_get_records(irp, stack, TRUE);
    case NXT_IOCTL_GET_UNPLUGS: return control_get_records(irp, stack, FALSE);
    case NXT_IOCTL_RESET: return control_reset(irp);
    }
    return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* ---- dispatch ------------------------------------------------------------------- */

static NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&g.lock, &irql);
    if (device == g.service) {
        ++g.state.open_service_handles;
        ++g.state.creates;
    } else {
        ++g.state.open_control_handles;
    }
    KeReleaseSpinLock(&g.lock, irql);
    return finish(irp, STATUS_SUCCESS, 0);
}

/* Ends every request `file` left outstanding (the lock is held); how many. */
static unsigned int claim_all_for_file(PDEVICE_OBJECT device, PFILE_OBJECT file, PLIST_ENTRY done)
{
    if (device != g.service) return claim_for_file(&g.pending_takes, file, done);
    return claim_for_file(&g.pending_reads, file, done) + claim_for_file(&g.pending_writes, file, done) +
           claim_for_file(&g.pending_unplugs, file, done);
}

/* The file object goes. On Windows nothing of it is outstanding by now (its
 * requests hold it open); Wine sends this without a cleanup first and with
 * requests still waiting, which end here. */
static NTSTATUS dispatch_close(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    LIST_ENTRY done;
    unsigned int n;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    n = claim_all_for_file(device, file, &done);
    if (device == g.service) {
        if (g.state.open_service_handles > 0) --g.state.open_service_handles;
        ++g.state.closes;
        g.state.cancelled_by_close += n;
    } else if (g.state.open_control_handles > 0) {
        --g.state.open_control_handles;
    }
    KeReleaseSpinLock(&g.lock, irql);
    complete_all(&done);
    return finish(irp, STATUS_SUCCESS, 0);
}

/* The file's last handle is closing: whatever it left outstanding ends now. */
static NTSTATUS dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    LIST_ENTRY done;
    unsigned int n;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    n = claim_all_for_file(device, file, &done);
    if (device == g.service) {
        g.state.cancelled_by_cleanup += n;
        ++g.state.cleanups;
    }
    KeReleaseSpinLock(&g.lock, irql);
    complete_all(&done);
    return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS dispatch_read(PDEVICE_OBJECT device, PIRP irp)
{
    if (device != g.service) return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return service_read(irp);
}

static NTSTATUS dispatch_write(PDEVICE_OBJECT device, PIRP irp)
{
    if (device != g.service) return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return service_write(irp);
}

static NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device == g.service) return service_control(irp, stack);
    return control_control(irp, stack);
}

/* ---- load and unload ------------------------------------------------------------- */

static void remove_devices(void)
{
    UNICODE_STRING name;
    if (g.service_link) {
        RtlInitUnicodeString(&name, NXT_SERVICE_LINK_NAME);
        IoDeleteSymbolicLink(&name);
        g.service_link = FALSE;
    }
    if (g.control_link) {
        RtlInitUnicodeString(&name, NXT_CONTROL_LINK_NAME);
        IoDeleteSymbolicLink(&name);
        g.control_link = FALSE;
    }
    if (g.service != NULL) IoDeleteDevice(g.service);
    if (g.control != NULL) IoDeleteDevice(g.control);
    g.service = NULL;
    g.control = NULL;
}

static void stop_worker(void)
{
    KIRQL irql;
    if (g.worker == NULL) return;
    KeAcquireSpinLock(&g.lock, &irql);
    g.stopping = TRUE;
    KeReleaseSpinLock(&g.lock, irql);
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    /* No time-out: the worker leaves as soon as it wakes, and it must be gone
       before the driver's code is unloaded under it. */
    ZwWaitForSingleObject(g.worker, FALSE, NULL);
    ZwClose(g.worker);
    g.worker = NULL;
}

static VOID driver_unload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
    stop_worker();
    remove_devices();
    free_entries(&g.for_reads);
    free_entries(&g.written);
}

static NTSTATUS create_device(PDRIVER_OBJECT driver, PCWSTR device_name, PCWSTR link_name, PDEVICE_OBJECT *device,
                              BOOLEAN *linked)
{
    UNICODE_STRING name, link;
    NTSTATUS status;
    RtlInitUnicodeString(&name, device_name);
    /* Not exclusive: each imported device opens a handle of its own. */
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, device);
    if (!NT_SUCCESS(status)) return status;
    (*device)->Flags |= DO_BUFFERED_IO;
    RtlInitUnicodeString(&link, link_name);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) return status;
    *linked = TRUE;
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    NTSTATUS status;
    UNREFERENCED_PARAMETER(registry_path);

    RtlZeroMemory(&g, sizeof g);
    KeInitializeSpinLock(&g.lock);
    InitializeListHead(&g.for_reads);
    InitializeListHead(&g.written);
    InitializeListHead(&g.pending_reads);
    InitializeListHead(&g.pending_writes);
    InitializeListHead(&g.pending_unplugs);
    InitializeListHead(&g.pending_takes);
    default_behaviour(&g.state.behaviour);
    KeInitializeEvent(&g.wake, SynchronizationEvent, FALSE);
    g.start = KeQueryPerformanceCounter(&g.frequency);

    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_READ] = dispatch_read;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatch_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = driver_unload;

    status = create_device(driver, NXT_SERVICE_DEVICE_NAME, NXT_SERVICE_LINK_NAME, &g.service, &g.service_link);
    if (NT_SUCCESS(status))
        status = create_device(driver, NXT_CONTROL_DEVICE_NAME, NXT_CONTROL_LINK_NAME, &g.control, &g.control_link);
    if (NT_SUCCESS(status))
        status = PsCreateSystemThread(&g.worker, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, NULL);
    if (!NT_SUCCESS(status)) {
        g.worker = NULL;
        remove_devices();
    }
    return status;
}
