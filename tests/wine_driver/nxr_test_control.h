/* The test virtual host-controller driver's two faces, shared by the driver
 * and the programs that talk to it.
 *
 * The service device is what the service opens: the symbolic link below is
 * the device path SetupAPI hands out for the driver's interface. Its control
 * codes, read and write behave like the real driver's (see
 * src/driver/driver_interface.h).
 *
 * The control device (\\.\NxrTestDriverControl) is the desktop's USB stack
 * as a test plays it: it queues the PDUs the service reads, collects the PDUs
 * the service wrote, sets how plug-in, unplug and writes are answered, and
 * reports what the driver saw. All its codes are METHOD_BUFFERED.
 *
 * Plain C, for the driver and for user mode alike. */
#ifndef NXR_TEST_CONTROL_H
#define NXR_TEST_CONTROL_H

#define NXT_SERVICE_DEVICE_NAME L"\\Device\\NxrTestDriver"
#define NXT_SERVICE_LINK_NAME L"\\??\\root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}"
#define NXT_CONTROL_DEVICE_NAME L"\\Device\\NxrTestDriverControl"
#define NXT_CONTROL_LINK_NAME L"\\??\\NxrTestDriverControl"
#define NXT_CONTROL_PATH "\\\\.\\NxrTestDriverControl"
#define NXT_SERVICE_PATH "\\\\?\\root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}"

/* The service device's codes (CTL_CODE(0x2A, 0x000 / 0x001, METHOD_BUFFERED, FILE_READ_ACCESS)). */
#define NXT_IOCTL_PLUG_IN 0x2A4000u
#define NXT_IOCTL_UNPLUG 0x2A4004u
#define NXT_PLUG_IN_RECORD_SIZE 20u
#define NXT_UNPLUG_RECORD_SIZE 4u
#define NXT_PLUG_IN_PORT_OFFSET 16u

/* The control device's codes: device type 0x8337, functions from 0x900,
 * METHOD_BUFFERED (0), FILE_ANY_ACCESS (0). */
#define NXT_CONTROL_CODE(function) ((0x8337u << 16) | ((unsigned)(function) << 2))

/* Input: one PDU, as the service is to read it (network byte order).
 * It goes to the oldest read outstanding, or waits for the next read. */
#define NXT_IOCTL_PUSH_PDU NXT_CONTROL_CODE(0x900)
/* Input: a 32-bit NTSTATUS. The service's next read (after the PDUs queued
 * before) fails with it; STATUS_SUCCESS makes it a read of 0 bytes. */
#define NXT_IOCTL_PUSH_READ_FAILURE NXT_CONTROL_CODE(0x901)
/* Output: the oldest PDU the service wrote, exactly its bytes, taken from the
 * queue. Stays pending until one is there (cancel it to give up); fails with
 * STATUS_BUFFER_TOO_SMALL, the PDU left queued, when it does not fit. */
#define NXT_IOCTL_TAKE_WRITTEN NXT_CONTROL_CODE(0x902)
/* The same, but completes at once: STATUS_NO_MORE_ENTRIES when none is queued. */
#define NXT_IOCTL_POLL_WRITTEN NXT_CONTROL_CODE(0x903)
/* Input: struct nxt_behaviour. */
#define NXT_IOCTL_SET_BEHAVIOUR NXT_CONTROL_CODE(0x904)
/* Output: struct nxt_state. */
#define NXT_IOCTL_GET_STATE NXT_CONTROL_CODE(0x905)
/* Input: a 32-bit index of the first record; output: as many struct
 * nxt_plug_in_entry as fit, from that one on (up to NXT_MAX_RECORDS kept). */
#define NXT_IOCTL_GET_PLUG_INS NXT_CONTROL_CODE(0x906)
/* The same for struct nxt_unplug_entry. */
#define NXT_IOCTL_GET_UNPLUGS NXT_CONTROL_CODE(0x907)
/* Forgets the records, the counters (not what is open or pending), the queued
 * PDUs both ways, and puts the behaviour back to its default. */
#define NXT_IOCTL_RESET NXT_CONTROL_CODE(0x908)

#define NXT_MAX_RECORDS 256u
/* Bytes the driver holds queued in either direction at most. */
#define NXT_MAX_QUEUED_BYTES (64u * 1024u * 1024u)
/* Largest single PDU taken in either direction. */
#define NXT_MAX_PDU_BYTES (2u * 1024u * 1024u)

enum nxt_unplug_mode {
    NXT_UNPLUG_AT_ONCE = 0, /* completed in the dispatch routine */
    NXT_UNPLUG_LATER = 1,   /* completed after delay_ms */
    NXT_UNPLUG_NEVER = 2,   /* left pending until cancelled */
};

enum nxt_write_mode {
    NXT_WRITE_ACCEPT = 0,  /* kept for the host side, completed at once */
    NXT_WRITE_FAIL = 1,    /* completed at once with write_status, nothing kept */
    NXT_WRITE_PENDING = 2, /* left pending until cancelled, nothing kept */
};

#pragma pack(push, 1)

struct nxt_behaviour {
    signed char port;              /* byte 16 of each plug-in answer (default 1) */
    unsigned char reserved[3];
    unsigned int plug_in_refusals; /* the next N plug-ins fail with STATUS_UNSUCCESSFUL */
    unsigned int unplug_mode;      /* enum nxt_unplug_mode */
    unsigned int unplug_delay_ms;  /* for NXT_UNPLUG_LATER */
    unsigned int write_mode;       /* enum nxt_write_mode */
    int write_status;              /* for NXT_WRITE_FAIL, an NTSTATUS */
};

struct nxt_state {
    unsigned int open_service_handles; /* service-device files open now */
    unsigned int open_control_handles;
    unsigned int pending_reads;
    unsigned int pending_writes;
    unsigned int pending_unplugs;
    unsigned int pending_takes;        /* control-device takes waiting for a PDU */
    unsigned int queued_for_reads;     /* PDUs and failures waiting for a read */
    unsigned int queued_written;       /* PDUs written, not yet taken */
    unsigned int plug_ins;             /* every plug-in request, refused ones too */
    unsigned int plug_ins_refused;
    unsigned int unplugs;
    unsigned int unplugs_completed;
    unsigned int unplugs_cancelled;
    unsigned int reads;                /* read requests received */
    unsigned int reads_completed;      /* with a PDU, a failure or 0 bytes */
    unsigned int reads_cancelled;
    unsigned int writes;               /* write requests received */
    unsigned int writes_completed;
    unsigned int writes_cancelled;
    unsigned int creates;              /* service-device opens */
    unsigned int cleanups;             /* service-device IRP_MJ_CLEANUP */
    unsigned int closes;               /* service-device IRP_MJ_CLOSE */
    unsigned int cancelled_by_cleanup; /* requests ended by IRP_MJ_CLEANUP */
    unsigned int cancelled_by_close;   /* requests ended by IRP_MJ_CLOSE (Wine sends no cleanup) */
    unsigned int oversized_reads;      /* PDUs dropped: larger than the read's buffer */
    unsigned long long bytes_read;     /* PDU bytes the service read */
    unsigned long long bytes_written;  /* PDU bytes the service wrote and the driver kept */
    struct nxt_behaviour behaviour;
};

struct nxt_plug_in_entry {
    unsigned long long time_ms;  /* milliseconds since the driver started */
    unsigned char record[20];    /* the request's input, as given */
    unsigned char refused;       /* 1 when it was refused */
    signed char port;            /* the port answered (when not refused) */
    unsigned char reserved[2];
};

struct nxt_unplug_entry {
    unsigned long long time_ms;
    unsigned long long end_ms;   /* when it was completed or cancelled */
    unsigned char record[4];
    unsigned int outcome;  /* 0 pending, 1 completed, 2 cancelled */
};

#pragma pack(pop)

#define NXT_UNPLUG_OUTCOME_PENDING 0u
#define NXT_UNPLUG_OUTCOME_COMPLETED 1u
#define NXT_UNPLUG_OUTCOME_CANCELLED 2u

#endif /* NXR_TEST_CONTROL_H */
