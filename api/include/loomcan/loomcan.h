/*
 * LoomCAN client API: open, use and close the virtual CAN ports 0-49 that the engine
 * (spindle) maps onto the hardware, from any number of programs at once.
 *
 * Usual order: LoomCAN_ActiveEngine once; LoomCAN_EngineStatus until it reads
 * LOOMCAN_ENGINE_READY; LoomCAN_TotalCANPort to learn the ports; LoomCAN_OpenCAN per port;
 * then LoomCAN_Send, LoomCAN_RxMsgCount and LoomCAN_Receive; LoomCAN_CloseCAN at the end.
 *
 * Every export returns the hub's result code unchanged (see loomcan/bobbin.h for the
 * refusals of bad arguments). A message carries at most 8 data bytes: a length above 8
 * is sent and reported as given, but never more than 8 bytes are copied.
 */
#ifndef LOOMCAN_LOOMCAN_H
#define LOOMCAN_LOOMCAN_H

#include <stdint.h>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine status words. */
#define LOOMCAN_ENGINE_STOPPED 10000u
#define LOOMCAN_ENGINE_STARTING 10001u /* searching or setting up ports */
#define LOOMCAN_ENGINE_READY 10002u    /* mapping published */

/* Baud-rate codes of LoomCAN_OpenCAN: 0-8 = 10, 20, 50, 100, 125, 250, 500, 800, 1000 kbit/s. */

/* Engine control. ActiveEngine starts the engine unless it is already running. */
uint32_t LoomCAN_ActiveEngine(void);
uint32_t LoomCAN_CloseEngine(void);
uint32_t LoomCAN_ShowEngine(void);
uint32_t LoomCAN_HideEngine(void);
/* Close request, 500 ms pause, start request; returns the start request's result. */
uint32_t LoomCAN_ResetEngine(void);
uint32_t LoomCAN_EngineVer(uint32_t* version);
uint32_t LoomCAN_EngineStatus(uint32_t* status);

/* The mapping of LoomCAN ports to hardware: count, then per port the device type code,
 * device identifier and the CAN port on that device (from 1). Arrays of 50 entries. */
uint32_t LoomCAN_TotalCANPort(uint8_t* count, int32_t* deviceTypes, int32_t* deviceIds, uint8_t* localPorts);

/* Opening stores the port's setting in the hub; the engine's worker then configures the
 * hardware. OpenCAN accepts every identifier (code 0, mask 0xFFFFFFFF). */
uint32_t LoomCAN_OpenCAN(uint32_t port, uint8_t baudRateCode);
uint32_t LoomCAN_OpenCANEx(uint32_t port, uint8_t baudRateCode, uint32_t acceptanceCode, uint32_t acceptanceMask);
/* Clears the setting and asks the worker to reset the port (it empties both rings). */
uint32_t LoomCAN_CloseCAN(uint32_t port);
/* Asks the worker to reset the port, keeping the setting. */
uint32_t LoomCAN_ResetCAN(uint32_t port);

/* mode: 0 = 11-bit identifier, 1 = 29-bit; rtr: 0 = data frame, 1 = remote frame;
 * data: `length` bytes (at most 8 are read). 0, or BOBN_RING_OVERWRITTEN when the
 * port's transmit ring was full and its oldest waiting message was dropped. */
uint32_t LoomCAN_Send(uint32_t port, uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                      const uint8_t* data);
/* Takes the oldest received message; data must hold 8 bytes. BOBN_CANIN_EMPTY when none
 * is waiting: outputs zeroed, timestamp left as it was. */
uint32_t LoomCAN_Receive(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr, uint8_t* length,
                         uint8_t* data, uint64_t* timestamp);
uint32_t LoomCAN_RxMsgCount(uint32_t port, uint16_t* count);
/* The last message stored for sending on the port (by any program), timestamp 0. */
uint32_t LoomCAN_ReadbackSend(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr, uint8_t* length,
                              uint8_t* data, uint64_t* timestamp);
uint32_t LoomCAN_ClearRxBuffer(uint32_t port);
uint32_t LoomCAN_ClearTxBuffer(uint32_t port);

/* ---- Extensions beyond the 18 exports: waiting, taps and port counters ----------------
 *
 * Waiting. Every record the engine stores in a port's CAN In ring rings the port's
 * doorbell; these calls sleep until it rings instead of polling. timeout_ms < 0 waits
 * without limit (the library still looks again once a second). */

/* 0 as soon as records wait in the port's CAN In ring (at once when some wait already),
 * BOBN_CANIN_EMPTY (1001) when none came within timeout_ms. Takes nothing. */
uint32_t LoomCAN_WaitReceive(uint32_t port, int32_t timeout_ms);
/* The same for several ports: 0 with *ready_port set to the first of `ports` (in the
 * order given) that holds records, or BOBN_CANIN_EMPTY on time-out. */
uint32_t LoomCAN_WaitReceiveAny(const uint32_t* ports, uint32_t count, int32_t timeout_ms, uint32_t* ready_port);
/* A descriptor for event loops (poll, select, epoll, asyncio): readable while records
 * wait in the port's CAN In ring. The same descriptor on every call for a port; it belongs
 * to the library (do not close it) and lives as long as the process. A library thread
 * feeds it; LoomCAN_Receive quiets it when it finds the ring empty. -1 on a bad port or
 * when no descriptor can be made. */
int32_t LoomCAN_ReceiveFd(uint32_t port);

/* Sending without overwriting: stores the message as LoomCAN_Send does, but while the
 * port's transmit ring is full it sleeps until the engine takes a frame, at most
 * timeout_ms (< 0: no limit). 0 when stored; BOBN_WAIT_TIMED_OUT (1120) when the ring
 * stayed full; LOOMCAN_ENGINE_NOT_RUNNING when the engine's status word is not
 * LOOMCAN_ENGINE_READY (nothing would take the frame), looked at before storing. */
#define LOOMCAN_ENGINE_NOT_RUNNING 1130u
uint32_t LoomCAN_SendWait(uint32_t port, uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                          const uint8_t* data, int32_t timeout_ms);

/* Receiving many at once: one call takes up to `capacity` of the oldest records (each as
 * LoomCAN_Receive gives it) and sets *count to how many it took. 0 when one or more were
 * taken, BOBN_CANIN_EMPTY (1001) with *count 0 when none waits. For callers whose cost is
 * in the call itself (interpreters): the records come out in the order they arrived. The
 * port's descriptor (LoomCAN_ReceiveFd) is quieted only by a call that takes nothing. */
typedef struct LoomCAN_Message {
    uint64_t timestamp;  /* microseconds, as LoomCAN_Receive gives it */
    uint32_t identifier;
    uint8_t mode;        /* 0 = 11-bit, 1 = 29-bit */
    uint8_t rtr;
    uint8_t length;
    uint8_t reserved;
    uint8_t data[8];
} LoomCAN_Message;
uint32_t LoomCAN_ReceiveMany(uint32_t port, LoomCAN_Message* messages, uint32_t capacity, uint32_t* count);

/* Taps. Any number of listeners may follow a port's traffic, both directions, without
 * taking anything from the application that receives on the port: the engine's worker
 * notes every frame it writes to CAN In and every frame it sends from CAN Out in the
 * port's tap journal (the last 1024 frames). A listener's cursor is its own memory:
 *
 *     LoomCAN_TapCursor tap;
 *     LoomCAN_TapOpen(3, &tap);                        // frames from now on
 *     LoomCAN_TapFrame f;
 *     while (LoomCAN_TapRead(&tap, 1000, &f) == 0)
 *         if (f.missed) printf("%llu frames missed\n", (unsigned long long)f.missed);
 *     LoomCAN_TapClose(&tap);
 */
typedef struct LoomCAN_TapCursor {
    uint32_t port;
    uint32_t reserved;
    uint64_t next;         /* sequence of the next entry to read */
    uint64_t missedTotal;  /* entries overwritten before this listener read them */
} LoomCAN_TapCursor;

typedef struct LoomCAN_TapFrame {
    uint64_t sequence;   /* the entry's number in the port's journal, from 1 */
    uint64_t missed;     /* entries lost just before this one (overwritten unread) */
    uint64_t timestamp;  /* microseconds (the hardware's time stamp); 0 when unknown */
    uint32_t identifier;
    uint8_t mode;        /* 0 = 11-bit, 1 = 29-bit */
    uint8_t rtr;
    uint8_t length;
    uint8_t direction;   /* BOBN_TAP_RECEIVED (from the bus) or BOBN_TAP_SENT (to the bus) */
    uint8_t data[8];
} LoomCAN_TapFrame;

/* Starts a listener at the journal's end: it sees the frames after this call. */
uint32_t LoomCAN_TapOpen(uint32_t port, LoomCAN_TapCursor* tap);
/* Starts a listener at the oldest entry the journal still holds. */
uint32_t LoomCAN_TapOpenOldest(uint32_t port, LoomCAN_TapCursor* tap);
/* The next frame after the cursor, waiting at most timeout_ms (0: do not wait; < 0: no
 * limit). 0, or BOBN_CANIN_EMPTY (1001) when none came in time. */
uint32_t LoomCAN_TapRead(LoomCAN_TapCursor* tap, int32_t timeout_ms, LoomCAN_TapFrame* frame);
/* Ends a listener (holds no resources; provided for symmetry). */
uint32_t LoomCAN_TapClose(LoomCAN_TapCursor* tap);

/* ---- Senders and readiness ----------------------------------------------------------
 *
 * Knowing one's own frames on the tap: LoomCAN_SendWaitAs stores the frame as
 * LoomCAN_SendWait does, with a tag of the caller's choosing beside it; the tap entry of
 * the frame once sent names this process and the tag (LoomCAN_Send and LoomCAN_SendWait
 * give tag 0). A listener that sends with its own tag so skips exactly its own frames and
 * sees everybody else's, as a socket of the kernel's CAN layer does. */
uint32_t LoomCAN_SendWaitAs(uint32_t port, uint32_t tag, uint32_t identifier, uint8_t mode, uint8_t rtr,
                            uint8_t length, const uint8_t* data, int32_t timeout_ms);
/* Up to `capacity` frames past the cursor in one call, with their senders (`senders` may be
 * null): waits at most timeout_ms for the first (0: not at all; < 0: no limit), then takes
 * what is there without waiting. 0 with *count >= 1, or BOBN_CANIN_EMPTY (1001) with *count
 * 0 when none came in time. Each frame's `missed` counts the entries lost just before it. */
uint32_t LoomCAN_TapReadMany(LoomCAN_TapCursor* tap, int32_t timeout_ms, LoomCAN_TapFrame* frames,
                             BOBN_Sender* senders, uint32_t capacity, uint32_t* count);

/* A port being set up is not working yet: after a setting is stored the port's worker
 * opens and configures its hardware (about a third of a second on a board, up to a second
 * or two on an Ethernet converter), and frames on the bus meanwhile are not heard. */
#define LOOMCAN_PORT_CLOSED 0u      /* no setting: nobody has the port open */
#define LOOMCAN_PORT_CONFIGURING 1u /* the worker is setting the hardware up for the newest setting */
#define LOOMCAN_PORT_READY 2u       /* the hardware works with the newest setting */
#define LOOMCAN_PORT_UNREPORTED 3u  /* the engine does not report readiness (or none runs) */
uint32_t LoomCAN_PortState(uint32_t port, uint32_t* state);
/* Sleeps until the port is ready (LOOMCAN_PORT_READY or LOOMCAN_PORT_UNREPORTED), at most
 * timeout_ms (< 0: no limit). 0; BOBN_WAIT_TIMED_OUT (1120) while it is still being set up;
 * BOBN_NO_SETTING (1005) for a closed port; LOOMCAN_ENGINE_NOT_RUNNING. */
uint32_t LoomCAN_WaitPortReady(uint32_t port, int32_t timeout_ms);

/* Loss and load counters of a port (see BOBN_PortCounters in loomcan/bobbin_events.h):
 * records dropped by the full CAN In ring, frames the hardware reported lost, bus errors,
 * and the bus load in percent over the last second. Counts grow from the hub's start. */
uint32_t LoomCAN_PortCounters(uint32_t port, BOBN_PortCounters* counters);

#ifdef __cplusplus
}
#endif

#endif /* LOOMCAN_LOOMCAN_H */
