/*
 * Bobbin, the LoomCAN data hub: one shared memory region, mapped by every process that
 * loads this library, holding per LoomCAN port (0-49) a receive ring (CAN In) and a
 * transmit ring (CAN Out) of 1000 message records each, plus the engine's version and
 * status words, its module info and port mapping tables, the per-port settings, function
 * mailboxes and hardware status words.
 *
 * Every export runs on the caller's thread, locks exactly one of the hub's system-wide
 * mutexes for the data it touches, and returns a 32-bit result code. Ports use only the
 * low 8 bits of their argument, ring byte counts the low 16 bits.
 *
 * The region lives while any process has the library loaded: the first loader creates it
 * (all zero, version 16, status 10000) and the last one out discards it. The hub instance
 * is chosen with the environment variable LOOMCAN_HUB (default "loomcan").
 */
#ifndef LOOMCAN_BOBBIN_H
#define LOOMCAN_BOBBIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the hub's own rules. */
#define BOBN_OK 0u
#define BOBN_APID_UNDEFINED 1000u     /* application id other than 1, 2, 3, 11, 12, 13 */
#define BOBN_CANIN_EMPTY 1001u        /* read or monitor of an empty CAN In ring */
#define BOBN_RING_OVERWRITTEN 1002u   /* write into a full ring: stored over the oldest record */
#define BOBN_CANOUT_EMPTY 1003u       /* read or monitor of an empty CAN Out ring */
#define BOBN_RING_FULL 1004u          /* BOBN_WriteCAN_OutIfRoom: the ring is full, nothing stored */
#define BOBN_NO_SETTING 1005u         /* no port setting present */
#define BOBN_NO_FUNCTION 2000u        /* no function request waiting */
#define BOBN_NO_FUNCTION_RESP 2001u   /* no function response waiting */

/* Refusals of bad arguments: nothing was read or changed. */
#define BOBN_ERR_PORT 1100u           /* port (low 8 bits) is 50 or more */
#define BOBN_ERR_BYTE_COUNT 1101u     /* ring byte count (low 16 bits) above 50 */
#define BOBN_ERR_TABLE_COUNT 1102u    /* table count above 50 */
#define BOBN_ERR_DATA_LENGTH 1103u    /* function data length above 1018 */
#define BOBN_ERR_NULL_POINTER 1104u   /* a pointer the call must use is null */
/* The hub itself is unusable in this process. */
#define BOBN_ERR_NO_HUB 1110u         /* the region could not be created or mapped (see stderr) */
#define BOBN_ERR_LOCK 1111u           /* the mutex could not be locked */

#define BOBN_PORT_COUNT 50
#define BOBN_RING_SLOTS 1000
#define BOBN_SLOT_BYTES 50
#define BOBN_FUNCTION_DATA_BYTES 1018
#define BOBN_FUNCTION_RESET 0x3068u   /* the reset-port function code */

/* Application control: ids 1 (the engine, program "spindle") and 13 (the companion,
 * "wendrel_opc") act; 2, 3, 11 and 12 are accepted and do nothing; only the low 8 bits
 * count. Any other id returns BOBN_APID_UNDEFINED after one line on standard error. */
uint32_t BOBN_WakeUpAP(uint32_t appId);
uint32_t BOBN_CloseAP(uint32_t appId);
uint32_t BOBN_ShowAP(uint32_t appId, int32_t showCommand); /* 5 shows, 0 hides */

/* Engine version and status words (no lock; single aligned words). */
uint32_t BOBN_WriteVer(uint32_t version);
uint32_t BOBN_ReadVer(uint32_t* version);
uint32_t BOBN_WriteStatus(uint32_t status);
uint32_t BOBN_ReadStatus(uint32_t* status);

/* Tables of at most 50 entries; arrays are the caller's, of at least `count` entries
 * (at least 50 for the reads). Entries at and beyond a new count keep their content. */
uint32_t BOBN_WriteModuleInfo(uint8_t count, const int32_t* typeCodes, const int32_t* ids,
                              const uint8_t* portCounts);
uint32_t BOBN_ReadModuleInfo(uint8_t* count, int32_t* typeCodes, int32_t* ids, uint8_t* portCounts);
uint32_t BOBN_WriteLoomCANMapping(uint8_t count, const int32_t* names, const int32_t* ids,
                                  const uint8_t* localPorts);
/* Waits at most 1000 ms for the mapping lock. When the wait runs out (a process stopped
 * while holding the lock) the call still returns BOBN_OK, with the last table this
 * process read in full, or an empty table (count 0) when it never read one: callers
 * treat 0 as success and an empty table as "not published yet", so they keep polling
 * and never see a half-written table. */
uint32_t BOBN_ReadLoomCANMapping(uint8_t* count, int32_t* names, int32_t* ids, uint8_t* localPorts);

/* Port settings: present while an application has the port open. */
uint32_t BOBN_WriteLoomCANSetting(uint32_t port, uint8_t baudRateCode, uint32_t acceptanceCode,
                                  uint32_t acceptanceMask);
uint32_t BOBN_ReadLoomCANSetting(uint32_t port, uint8_t* baudRateCode, uint32_t* acceptanceCode,
                                 uint32_t* acceptanceMask);
uint32_t BOBN_ClearLoomCANSetting(uint32_t port);

/* Function mailboxes: one waiting request (or response) per port, replaced by a newer one.
 * `data` may be null when `length` is 0; a read copies the stored length into `data`,
 * which must have room for up to 1018 bytes. */
uint32_t BOBN_WriteFunction(uint32_t port, uint16_t code, uint16_t length, const void* data);
uint32_t BOBN_ReadFunction(uint32_t port, uint16_t* code, uint16_t* length, void* data);
uint32_t BOBN_WriteFunctionResp(uint32_t port, uint16_t code, uint16_t length, const void* data);
uint32_t BOBN_ReadFunctionResp(uint32_t port, uint16_t* code, uint16_t* length, void* data);

/* Message rings. Each call copies exactly `byteCount` bytes (at most 50) from the start of
 * a slot: records are 23 bytes; applications move 30, the engine 32. A full ring stores
 * the new record over the oldest and returns BOBN_RING_OVERWRITTEN. Empty reads fill the
 * destination with zeros. */
uint32_t BOBN_WriteCAN_In(uint32_t port, uint32_t byteCount, const void* source);
uint32_t BOBN_ReadCAN_In(uint32_t port, uint32_t byteCount, void* destination);
uint32_t BOBN_MonitCAN_In(uint32_t port, uint32_t byteCount, void* destination);
uint32_t BOBN_GetCAN_In_TotalCount(uint32_t port, uint16_t* count);
uint32_t BOBN_ClearCAN_In(uint32_t port);
uint32_t BOBN_WriteCAN_Out(uint32_t port, uint32_t byteCount, const void* source);
uint32_t BOBN_ReadCAN_Out(uint32_t port, uint32_t byteCount, void* destination);
uint32_t BOBN_MonitCAN_Out(uint32_t port, uint32_t byteCount, void* destination);
uint32_t BOBN_GetCAN_Out_TotalCount(uint32_t port, uint16_t* count);
uint32_t BOBN_ClearCAN_Out(uint32_t port);
/* The last record stored in the port's CAN Out ring while it had room (zeros before the
 * first); kept across clears. */
uint32_t BOBN_LastCAN_Out(uint32_t port, uint32_t byteCount, void* destination);

/* Hardware status word per port, written by the port's engine worker (0 = working). */
uint32_t BOBN_WriteHWStatus(uint32_t port, int32_t status);
uint32_t BOBN_ReadHWStatus(uint32_t port, int32_t* status);

#ifdef __cplusplus
}
#endif

#endif /* LOOMCAN_BOBBIN_H */
