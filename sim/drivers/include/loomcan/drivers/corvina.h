#ifndef LOOMCAN_DRIVERS_CORVINA_H
#define LOOMCAN_DRIVERS_CORVINA_H
/*
 * The board driver library libCORVINA.so: its 25 operations, their argument widths, result
 * codes and the two records it reads and writes. Loaders look every operation up by name
 * and call it through the function type of the same name with "_Fn" appended
 * (`CAN_Init_Fn* init = (CAN_Init_Fn*)dlsym(h, "CAN_Init");`).
 *
 * Boards are numbered from 0 (8-bit); CAN ports of a board from 1 (8-bit). Every operation
 * on a board other than CAN_ActiveBoard and CAN_BoardIsActive needs the board activated.
 * Results are 32-bit, 0 = success, except CAN_RxMsgCount (a 16-bit count),
 * CAN_GetDllVersion (the version) and CAN_BoardIsActive (1 or 0).
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define LOOMCAN_CORVINA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define LOOMCAN_CORVINA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define CORVINA_API __attribute__((visibility("default")))

/* Results. */
#define CORVINA_OK 0
#define CORVINA_ERR_NO_BOARD 1   /* board number not below CAN_TotalBoard() */
#define CORVINA_ERR_NOT_ACTIVE 2 /* board not activated (or closed since) */
#define CORVINA_ERR_PORT 3       /* port 0 or above the board's port count */
#define CORVINA_ERR_ARGUMENT 4   /* null pointer, bit-rate index above 8, message field or register address out of range */
#define CORVINA_ERR_STATE 5      /* port not in the state the operation needs (CAN_Config before CAN_Init, send before CAN_Config) */
#define CORVINA_ERR_EMPTY 6      /* CAN_ReceiveMsg with no message waiting */
#define CORVINA_ERR_BUS_OFF 7    /* the port's controller is bus-off */
#define CORVINA_ERR_BUS_ERROR 8  /* bus errors seen since the port was initialised (frames at another bit rate) */
#define CORVINA_ERR_OVERRUN 9    /* received messages were lost since the overrun flag was last cleared */
#define CORVINA_ERR_DEVICE 10    /* the board cannot be reached (gone, or its CAN bus cannot be joined) */
#define CORVINA_ERR_REFUSED 11   /* the controller did not take the configuration */

/* CAN_Status's status byte: the controller's status register. */
#define CORVINA_STATUS_RX_WAITING 0x01  /* received messages waiting */
#define CORVINA_STATUS_OVERRUN 0x02     /* received messages lost */
#define CORVINA_STATUS_TX_FREE 0x04     /* transmit buffer free */
#define CORVINA_STATUS_TX_DONE 0x08     /* last transmission complete */
#define CORVINA_STATUS_ERROR 0x40       /* bus errors seen */
#define CORVINA_STATUS_BUS_OFF 0x80     /* bus-off */

/* Register address of the status register for CAN_InputByte. */
#define CORVINA_REGISTER_STATUS 2
#define CORVINA_REGISTER_COUNT 128

/* Clock of the CAN controllers, which the two bus-timing bytes divide (CAN_GetSystemFreq). */
#define CORVINA_CONTROLLER_CLOCK_HZ 16000000u

/*
 * One CAN message as CAN_SendMsg reads it and CAN_ReceiveMsg writes it: 28 bytes,
 * little-endian. The timestamp is the receive time in microseconds (CLOCK_MONOTONIC at the
 * end of the frame); CAN_SendMsg ignores it. Data bytes past `length` are zero on receive.
 */
typedef struct CorvinaCanMessage {
    uint32_t timestampLow;  /* @0  */
    uint32_t timestampHigh; /* @4  */
    uint8_t mode;           /* @8  0 = 11-bit identifier, 1 = 29-bit */
    uint8_t reserved1[3];   /* @9  */
    uint32_t id;            /* @12 */
    uint8_t rtr;            /* @16 0 = data frame, 1 = remote frame */
    uint8_t length;         /* @17 data length code 0-8 */
    uint8_t data[8];        /* @18 */
    uint8_t reserved2[2];   /* @26 */
} CorvinaCanMessage;

LOOMCAN_CORVINA_STATIC_ASSERT(sizeof(CorvinaCanMessage) == 28, "CAN message structure is 28 bytes");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaCanMessage, mode) == 8, "mode at 8");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaCanMessage, id) == 12, "identifier at 12");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaCanMessage, rtr) == 16, "RTR at 16");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaCanMessage, length) == 17, "length at 17");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaCanMessage, data) == 18, "data at 18");

/*
 * The configuration record of CAN_Config: 11 bytes. Code and mask are the 32-bit acceptance
 * code and mask, least significant byte first; a mask bit 1 means "don't care". The
 * bit-rate index selects 1 = 10, 2 = 20, 3 = 50, 4 = 125, 5 = 250, 6 = 500, 7 = 800,
 * 8 = 1000 kbit/s; index 0 takes the bit rate from the two bus-timing bytes, which count
 * only then.
 */
typedef struct CorvinaConfig {
    uint8_t acceptanceCode[4]; /* @0 */
    uint8_t acceptanceMask[4]; /* @4 */
    uint8_t bitRateIndex;      /* @8 */
    uint8_t timing0;           /* @9  bits 0-5 prescaler - 1, bits 6-7 jump width - 1 */
    uint8_t timing1;           /* @10 bits 0-3 segment 1 - 1, bits 4-6 segment 2 - 1, bit 7 triple sampling */
} CorvinaConfig;

LOOMCAN_CORVINA_STATIC_ASSERT(sizeof(CorvinaConfig) == 11, "configuration record is 11 bytes");
LOOMCAN_CORVINA_STATIC_ASSERT(offsetof(CorvinaConfig, bitRateIndex) == 8, "bit-rate index at 8");

/* Number of boards present. */
typedef int32_t CAN_TotalBoard_Fn(void);
/* Library version: major in bits 15-8, minor in bits 7-0. */
typedef uint32_t CAN_GetDllVersion_Fn(void);
/* Makes a board usable; activating an active board changes nothing and succeeds. */
typedef int32_t CAN_ActiveBoard_Fn(uint8_t board);
/* 1 when the board is active, else 0. */
typedef int32_t CAN_BoardIsActive_Fn(uint8_t board);
/* The board's PCI identifiers; `slot` is the board's slot number (its board number). */
typedef int32_t CAN_GetBoardInf_Fn(uint8_t board, uint32_t* vendorId, uint32_t* deviceId,
                                   uint32_t* subsystemVendorId, uint32_t* subsystemId, uint32_t* auxId,
                                   uint32_t* slot);
typedef int32_t CAN_GetCardPortNum_Fn(uint8_t board, uint8_t* portCount);
/* Puts the port's controller into reset: off the bus until configured again. */
typedef int32_t CAN_Reset_Fn(uint8_t board, uint8_t port);
/* Initialises the port: off the bus, buffers emptied, error and overrun flags cleared,
 * receive interrupt disabled. */
typedef int32_t CAN_Init_Fn(uint8_t board, uint8_t port);
/* Sets filter and bit rate and takes the port onto the bus; needs CAN_Init since the last
 * CAN_Reset or activation. */
typedef int32_t CAN_Config_Fn(uint8_t board, uint8_t port, const CorvinaConfig* config);
/* Result 0 when the port runs without trouble; otherwise the first of STATE (not running),
 * BUS_OFF, BUS_ERROR, OVERRUN that applies. The status byte is written in every case where
 * board and port are valid. */
typedef int32_t CAN_Status_Fn(uint8_t board, uint8_t port, uint8_t* status);
/* Sends one message; returns once it has left the wire. */
typedef int32_t CAN_SendMsg_Fn(uint8_t board, uint8_t port, const CorvinaCanMessage* message);
/* Messages waiting in the port's receive buffer (0 on any error). */
typedef uint16_t CAN_RxMsgCount_Fn(uint8_t board, uint8_t port);
/* Takes the oldest waiting message. */
typedef int32_t CAN_ReceiveMsg_Fn(uint8_t board, uint8_t port, CorvinaCanMessage* message);
typedef int32_t CAN_ClearSoftBuffer_Fn(uint8_t board, uint8_t port);
typedef int32_t CAN_ClearDataOverrun_Fn(uint8_t board, uint8_t port);
/* Writes and reads one controller register, address 0-127. Reading the status register
 * gives CAN_Status's status byte; other registers read back what was written. */
typedef int32_t CAN_OutputByte_Fn(uint8_t board, uint8_t port, uint8_t address, uint8_t value);
typedef int32_t CAN_InputByte_Fn(uint8_t board, uint8_t port, uint8_t address, uint8_t* value);
/* Releases the board: every port leaves the bus, its buffers and interrupts are dropped. */
typedef int32_t CAN_CloseBoard_Fn(uint8_t board);
/* Received messages move into the receive buffer only while the port's receive interrupt
 * is enabled and the board's interrupt handling is installed; until then the controller
 * keeps at most 4 of them and counts an overrun for the rest. */
typedef int32_t CAN_EnableRxIrq_Fn(uint8_t board, uint8_t port);
typedef int32_t CAN_DisableRxIrq_Fn(uint8_t board, uint8_t port);
/* `enabled`: 1 when the port's receive interrupt is enabled. */
typedef int32_t CAN_RxIrqStatus_Fn(uint8_t board, uint8_t port, uint8_t* enabled);
/* Installing an installed handler changes nothing and succeeds. */
typedef int32_t CAN_InstallIrq_Fn(uint8_t board);
typedef int32_t CAN_RemoveIrq_Fn(uint8_t board);
/* `installed`: 1 when the board's interrupt handling is installed. */
typedef int32_t CAN_IrqStatus_Fn(uint8_t board, uint8_t* installed);
/* The controllers' clock in Hz (CORVINA_CONTROLLER_CLOCK_HZ). */
typedef int32_t CAN_GetSystemFreq_Fn(uint8_t board, uint32_t* frequencyHz);

/* The 25 operations in the order a loader looks them up: X(name) for each. */
#define CORVINA_OPERATIONS(X) \
    X(CAN_TotalBoard) \
    X(CAN_GetDllVersion) \
    X(CAN_ActiveBoard) \
    X(CAN_BoardIsActive) \
    X(CAN_GetBoardInf) \
    X(CAN_GetCardPortNum) \
    X(CAN_Reset) \
    X(CAN_Init) \
    X(CAN_Config) \
    X(CAN_Status) \
    X(CAN_SendMsg) \
    X(CAN_RxMsgCount) \
    X(CAN_ReceiveMsg) \
    X(CAN_ClearSoftBuffer) \
    X(CAN_ClearDataOverrun) \
    X(CAN_OutputByte) \
    X(CAN_InputByte) \
    X(CAN_CloseBoard) \
    X(CAN_EnableRxIrq) \
    X(CAN_DisableRxIrq) \
    X(CAN_RxIrqStatus) \
    X(CAN_InstallIrq) \
    X(CAN_RemoveIrq) \
    X(CAN_IrqStatus) \
    X(CAN_GetSystemFreq)

CORVINA_API CAN_TotalBoard_Fn CAN_TotalBoard;
CORVINA_API CAN_GetDllVersion_Fn CAN_GetDllVersion;
CORVINA_API CAN_ActiveBoard_Fn CAN_ActiveBoard;
CORVINA_API CAN_BoardIsActive_Fn CAN_BoardIsActive;
CORVINA_API CAN_GetBoardInf_Fn CAN_GetBoardInf;
CORVINA_API CAN_GetCardPortNum_Fn CAN_GetCardPortNum;
CORVINA_API CAN_Reset_Fn CAN_Reset;
CORVINA_API CAN_Init_Fn CAN_Init;
CORVINA_API CAN_Config_Fn CAN_Config;
CORVINA_API CAN_Status_Fn CAN_Status;
CORVINA_API CAN_SendMsg_Fn CAN_SendMsg;
CORVINA_API CAN_RxMsgCount_Fn CAN_RxMsgCount;

/* The stand-in library's one operation beyond the 25 (a loader finds it only here, so it
 * looks it up as optional): 1 when a received frame may wait on any running port of any
 * active board, 0 when none does. One call looks at every port; the count of a port then
 * tells which. */
typedef int32_t CAN_RxPendingAny_Fn(void);
CORVINA_API CAN_RxPendingAny_Fn CAN_RxPendingAny;
CORVINA_API CAN_ReceiveMsg_Fn CAN_ReceiveMsg;
CORVINA_API CAN_ClearSoftBuffer_Fn CAN_ClearSoftBuffer;
CORVINA_API CAN_ClearDataOverrun_Fn CAN_ClearDataOverrun;
CORVINA_API CAN_OutputByte_Fn CAN_OutputByte;
CORVINA_API CAN_InputByte_Fn CAN_InputByte;
CORVINA_API CAN_CloseBoard_Fn CAN_CloseBoard;
CORVINA_API CAN_EnableRxIrq_Fn CAN_EnableRxIrq;
CORVINA_API CAN_DisableRxIrq_Fn CAN_DisableRxIrq;
CORVINA_API CAN_RxIrqStatus_Fn CAN_RxIrqStatus;
CORVINA_API CAN_InstallIrq_Fn CAN_InstallIrq;
CORVINA_API CAN_RemoveIrq_Fn CAN_RemoveIrq;
CORVINA_API CAN_IrqStatus_Fn CAN_IrqStatus;
CORVINA_API CAN_GetSystemFreq_Fn CAN_GetSystemFreq;

#ifdef __cplusplus
}
#endif

#endif
