/*
 * Bobbin extensions: doorbells, taps and port counters. They live in a shared object of
 * their own beside the hub's region (/<hub>.events), so the region keeps its layout and the
 * hub's designed exports behave exactly as before.
 *
 * Doorbells: per port one bell for CAN In, one for CAN Out and one for the tap journal, one
 * bell that every CAN In write of any port rings and one that every tap entry rings. Every
 * ring write advances its ring's bell; the CAN Out bell also rings when the worker takes a
 * record (so a sender waiting for room wakes) and for every function request and port
 * setting (so an idle worker wakes for them). A waiter reads the sequence, looks at what it waits for, and sleeps
 * only while the sequence is still the one it read: no wake-up is ever lost. A bell that
 * nobody waits on costs no system call.
 *
 * Taps: per port a journal of the last 1024 frames the port's worker received (and wrote to
 * CAN In) or sent (taken from CAN Out), each with a sequence number from 1, its direction,
 * the message record and the hardware time stamp. The oldest entry is overwritten. Any
 * number of listeners follow a journal, each with a cursor of its own, and learn exactly how
 * many entries they missed; nobody takes anything away.
 *
 * Counters: per port the records dropped by the full CAN In ring, the frames the hardware
 * reported lost, the bus errors it reported, the bus load over the last second and the
 * lines a converter sent that were not frame texts (dropped, never delivered).
 */
#ifndef LOOMCAN_BOBBIN_EVENTS_H
#define LOOMCAN_BOBBIN_EVENTS_H

#include <stdint.h>

#include "loomcan/bobbin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOBN_WAIT_TIMED_OUT 1120u  /* the bell did not ring within the time limit */
#define BOBN_TAP_EMPTY 1121u       /* no tap entry past the cursor yet */
#define BOBN_ERR_BELL 1122u        /* unknown bell or direction */

#define BOBN_BELL_CANIN 0u
#define BOBN_BELL_CANOUT 1u
#define BOBN_BELL_TAP 2u
#define BOBN_BELL_ANY_CANIN 3u /* port ignored */
#define BOBN_BELL_ANY_TAP 4u   /* port ignored */
#define BOBN_BELL_READY 5u     /* the port's readiness changed (BOBN_ReadPortReadiness) */

#define BOBN_TAP_RECEIVED 0u /* the frame came from the bus (written to CAN In) */
#define BOBN_TAP_SENT 1u     /* the frame was sent on the bus (taken from CAN Out) */
#define BOBN_TAP_ENTRIES 1024u

/* The bell's sequence (bit 0 carries no meaning: compare with what BOBN_WaitBell takes).
 * The bells of all ports (BOBN_BELL_ANY_CANIN, BOBN_BELL_ANY_TAP) ring only for waiters:
 * reading their sequence marks the caller as one, so read it before looking at the rings
 * or taps, then wait with it. */
uint32_t BOBN_BellSequence(uint32_t port, uint32_t bell, uint32_t* sequence);
/* Sleeps while the bell's sequence is `seen`, at most timeoutUs microseconds (negative:
 * no limit). 0 when it rang (or had rung since `seen` was read), BOBN_WAIT_TIMED_OUT, or for
 * a CAN In or CAN Out bell BOBN_ERR_LOCK when the ring's lock cannot be taken. */
uint32_t BOBN_WaitBell(uint32_t port, uint32_t bell, uint32_t seen, int32_t timeoutUs);
/* Rings a bell without writing anything: its waiters wake and look again. */
uint32_t BOBN_RingBell(uint32_t port, uint32_t bell);

typedef struct BOBN_TapEntry {
    uint64_t sequence;     /* from 1, one more for every entry of the port */
    uint64_t hardwareTime; /* microseconds; 0 when the hardware gives none */
    uint8_t direction;     /* BOBN_TAP_RECEIVED or BOBN_TAP_SENT */
    uint8_t record[23];    /* the message record, as in the rings */
} BOBN_TapEntry;

/* Appends one entry (record: 23 bytes) and rings the port's tap bell. */
uint32_t BOBN_TapAppend(uint32_t port, uint32_t direction, const void* record, uint64_t hardwareTime);
/* The sequence of the newest entry (0 before the first). */
uint32_t BOBN_TapHead(uint32_t port, uint64_t* head);
/* Reads the entry numbered *cursor, or the oldest one still held when that was
 * overwritten; *missed is set to the number of entries skipped, *cursor moves past the
 * entry read. BOBN_TAP_EMPTY when no entry numbered *cursor or later exists yet. */
uint32_t BOBN_TapRead(uint32_t port, uint64_t* cursor, BOBN_TapEntry* entry, uint64_t* missed);

/* Senders. Every CAN Out record carries, beside the ring, the process that stored it and a
 * tag of its choosing (0 for BOBN_WriteCAN_Out); the worker hands both on to the tap entry
 * of the frame it sent, so a listener can tell its own frames from other programs'. */
typedef struct BOBN_Sender {
    uint32_t pid; /* 0: unknown (a received frame, or an entry of a writer that gave none) */
    uint32_t tag;
} BOBN_Sender;

/* BOBN_WriteCAN_Out with a tag beside the record. */
uint32_t BOBN_WriteCAN_OutAs(uint32_t port, uint32_t byteCount, const void* source, uint32_t tag);
/* BOBN_WriteCAN_OutAs that never overwrites: a full ring is left as it is and the call says
 * BOBN_RING_FULL. The look for room and the store are one step under the ring's lock, so
 * senders that wait for room never drop each other's records. */
uint32_t BOBN_WriteCAN_OutIfRoom(uint32_t port, uint32_t byteCount, const void* source, uint32_t tag);
/* BOBN_ReadCAN_Out that also gives the record's sender (sender may be null). */
uint32_t BOBN_ReadCAN_OutSender(uint32_t port, uint32_t byteCount, void* destination, BOBN_Sender* sender);
/* BOBN_TapAppend with the frame's sender (null: unknown). */
uint32_t BOBN_TapAppendFrom(uint32_t port, uint32_t direction, const void* record, uint64_t hardwareTime,
                            const BOBN_Sender* sender);
/* BOBN_TapRead that also gives the entry's sender. */
uint32_t BOBN_TapReadFrom(uint32_t port, uint64_t* cursor, BOBN_TapEntry* entry, uint64_t* missed,
                          BOBN_Sender* sender);

/* Readiness. A worker that sets its hardware up is not working yet: it reports its phase,
 * and the setting it configured with by the serial that every setting write counts up.
 * A port is ready when its phase is BOBN_PHASE_WORKING and configuredSerial equals
 * settingSerial (the worker runs with the newest setting). readinessReported is 1 while an
 * engine that reports this runs (its workers set it). */
#define BOBN_PHASE_NONE 0u        /* no worker reported yet */
#define BOBN_PHASE_CONFIGURING 1u /* the worker is (re)opening or setting up its hardware */
#define BOBN_PHASE_WORKING 2u     /* frames move */
typedef struct BOBN_PortReadiness {
    uint32_t settingSerial;
    uint32_t configuredSerial;
    uint32_t phase;
    uint32_t readinessReported;
} BOBN_PortReadiness;
uint32_t BOBN_ReadPortReadiness(uint32_t port, BOBN_PortReadiness* readiness);
/* Workers: the phase and the serial their hardware runs with; rings the port's ready bell. */
uint32_t BOBN_WritePortReadiness(uint32_t port, uint32_t phase, uint32_t configuredSerial);
/* Workers: 1 while the engine's workers report readiness, 0 when the engine ends. */
uint32_t BOBN_ReportReadiness(uint32_t reported);

typedef struct BOBN_PortCounters {
    uint64_t canInOverwritten; /* records dropped because the CAN In ring was full */
    uint64_t hardwareLost;     /* frames the hardware reported lost (overrun); hardware that
                                  reports a loss only as a flag counts each report once */
    uint64_t busErrors;        /* bus errors the hardware reported */
    uint32_t busLoadPercent;   /* bus load over the last second, 0-100 */
    uint32_t linesDropped;     /* converter lines that were not frame texts, dropped (the low
                                  32 bits of the count; 0 for board and Tarrock ports) */
} BOBN_PortCounters;

/* Workers: add to the hardware's loss and bus-error counts; publish the bus load. */
uint32_t BOBN_AddPortCounts(uint32_t port, uint32_t hardwareLost, uint32_t busErrors);
uint32_t BOBN_WriteBusLoad(uint32_t port, uint32_t percent);
/* Converter workers: count lines that were not frame texts (dropped). */
uint32_t BOBN_AddDroppedLines(uint32_t port, uint32_t lines);
/* A bus load older than two seconds reads as 0 (the worker stopped publishing). */
uint32_t BOBN_ReadPortCounters(uint32_t port, BOBN_PortCounters* counters);

#ifdef __cplusplus
}
#endif

#endif /* LOOMCAN_BOBBIN_EVENTS_H */
