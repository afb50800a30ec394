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

#ifdef __cplusplus
}
#endif

#endif /* LOOMCAN_LOOMCAN_H */
