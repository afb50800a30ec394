#ifndef LOOMCAN_DRIVERS_TVORA_CAN_H
#define LOOMCAN_DRIVERS_TVORA_CAN_H
/*
 * The high-speed USB driver library libTvora_CAN.so for Tarrock modules: its 14
 * operations, their argument widths and result codes. Loaders look every operation up by
 * name and call it through the function type of the same name with "_Fn" appended.
 *
 * One loaded copy of the library drives at most one module at a time: after
 * Tvora_OpenCAN_NoStruct the operations name only a CAN port (1 or 2, 8-bit) of that
 * module. A second module needs a second copy of the file, loaded under its own name. A
 * module is held by one copy at a time, in this process or any other.
 *
 * Results are 32-bit, 0 = success. Tvora_OpenCAN_NoStruct gives 1 when it was asked for one
 * CAN port of a two-port module; that is how a probe with (COM port, 1, 0, 0) tells the
 * two models apart (0: a one-port module answered, 1: a two-port module answered).
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVORA_API __attribute__((visibility("default")))

/* Results. */
#define TVORA_OK 0
#define TVORA_TWO_PORT_MODULE 1      /* opened with one CAN port, but the module has two; not opened */
#define TVORA_ERR_NO_MODULE 2        /* no module answers on that COM port */
#define TVORA_ERR_ONE_PORT_MODULE 3  /* opened with two CAN ports, but the module has one; not opened */
#define TVORA_ERR_ARGUMENT 4         /* COM port 0 or above 255, port count not 1 or 2, unsupported bit rate,
                                        null pointer, message or filter field out of range */
#define TVORA_ERR_NOT_OPEN 5         /* no module open in this copy, or the COM port is not the open one */
#define TVORA_ERR_BUSY 6             /* the module is held by another copy or process, or this copy holds another module */
#define TVORA_ERR_PORT 7             /* CAN port 0 or above the module's port count */
#define TVORA_ERR_STOPPED 8          /* the CAN port has not been started with a bit rate */
#define TVORA_ERR_EMPTY 9            /* Tvora_RecvCANMsg_NoStruct with no message waiting */
#define TVORA_ERR_BUS_OFF 10         /* the CAN port is bus-off */
#define TVORA_ERR_DEVICE 11          /* the module was lost (unplugged) or its CAN bus cannot be joined; close and open again */
#define TVORA_ERR_REFUSED 12         /* the module refused the bit rate */

/* Tvora_Get_CANStatus_NoStruct's bus state. */
#define TVORA_BUS_ACTIVE 0   /* error-active: no bus errors since the port started */
#define TVORA_BUS_PASSIVE 1  /* bus errors seen since the port started (frames at another bit rate) */
#define TVORA_BUS_OFF 2
#define TVORA_BUS_STOPPED 3  /* port not started */

/* Filter modes of Tvora_Set_CANFID_NoStruct. */
#define TVORA_FILTER_STANDARD 0  /* 11-bit identifiers only */
#define TVORA_FILTER_EXTENDED 1  /* 29-bit identifiers only */
#define TVORA_FILTER_BOTH 2      /* both kinds */

/* Receive buffer of each CAN port, in messages. */
#define TVORA_RX_BUFFER_MESSAGES 1024

/*
 * Opens the module on a COM port (1-255) with one or two CAN ports and starts CAN port 1
 * at bitRate1 and CAN port 2 at bitRate2 (bit/s: 10000, 20000, 50000, 100000, 125000,
 * 250000, 500000, 800000 or 1000000; 0 leaves that port as it is; bitRate2 must be 0 when
 * canPortCount is 1). Opening the module this copy already holds only starts the ports
 * given a bit rate, so the workers of a two-port module open their own port each. Starting
 * a port empties its receive buffer.
 */
typedef int32_t Tvora_OpenCAN_NoStruct_Fn(uint32_t comPort, uint8_t canPortCount, uint32_t bitRate1,
                                          uint32_t bitRate2);
/* Closes the module: its ports leave the bus and the module is free for others. */
typedef int32_t Tvora_CloseCAN_Fn(uint32_t comPort);
/* Receive filter: a message passes when its identifier kind fits `mode` and
 * ((identifier XOR filterId) AND filterMask) is 0 (a mask bit 1 compares that bit). Id and
 * mask must fit the kind's width (11 bits for mode 0, 29 bits otherwise). */
typedef int32_t Tvora_Set_CANFID_NoStruct_Fn(uint8_t canPort, uint8_t mode, uint32_t filterId, uint32_t filterMask);
typedef int32_t Tvora_Get_CANFID_NoStruct_Fn(uint8_t canPort, uint8_t* mode, uint32_t* filterId, uint32_t* filterMask);
/* Every message passes: mode 2, id 0, mask 0 (also the filter after opening). */
typedef int32_t Tvora_Set_CANFID_AllPass_Fn(uint8_t canPort);
/* Bus state (TVORA_BUS_*), the overflow indicator (1 when messages were lost since it was
 * last cleared) and the bus errors counted since the port started. */
typedef int32_t Tvora_Get_CANStatus_NoStruct_Fn(uint8_t canPort, uint8_t* busState, uint8_t* overflow,
                                                uint32_t* busErrors);
typedef int32_t Tvora_Clr_BufOverflowLED_Fn(uint8_t canPort);
/* The open module's CAN port count, firmware version (major in bits 15-8, minor in 7-0)
 * and serial number. */
typedef int32_t Tvora_Get_MODInfo_NoStruct_Fn(uint8_t* canPortCount, uint32_t* firmwareVersion,
                                              uint32_t* serialNumber);
/* Resets the open module: every port stops, receive buffers empty, filters pass all; the
 * module stays open. */
typedef int32_t Tvora_Rst_MOD_Fn(uint32_t comPort);
/* Sends one message; returns once it has left the wire. `data` holds 8 bytes (only the
 * first `length` of a data frame go out). */
typedef int32_t Tvora_SendCANMsg_NoStruct_Fn(uint8_t canPort, uint8_t mode, uint8_t rtr, uint8_t length,
                                             uint32_t id, const uint8_t* data);
/*
 * Takes the oldest waiting message. The receive time is in microseconds (CLOCK_MONOTONIC
 * at the end of the frame): `timeHigh` gets its high 32 bits and then `timeLow` its low 32
 * bits, so a caller passing one variable for both is left with the low 32 bits. `data`
 * receives 8 bytes, zero past the length.
 */
typedef int32_t Tvora_RecvCANMsg_NoStruct_Fn(uint8_t canPort, uint8_t* mode, uint8_t* rtr, uint8_t* length,
                                             uint32_t* id, uint32_t* timeLow, uint32_t* timeHigh, uint8_t* data);
typedef int32_t Tvora_Get_RxMsgCnt_Fn(uint8_t canPort, uint32_t* count);
/* `full`: 1 when the receive buffer holds TVORA_RX_BUFFER_MESSAGES messages. */
typedef int32_t Tvora_Get_RxMsgBufIsFull_Fn(uint8_t canPort, uint8_t* full);
typedef int32_t Tvora_Clr_RxMsgBuf_Fn(uint8_t canPort);

/* The 14 operations in the order a loader looks them up: X(name) for each. */
#define TVORA_OPERATIONS(X)            \
    X(Tvora_OpenCAN_NoStruct)          \
    X(Tvora_CloseCAN)                  \
    X(Tvora_Set_CANFID_NoStruct)       \
    X(Tvora_Get_CANFID_NoStruct)       \
    X(Tvora_Set_CANFID_AllPass)        \
    X(Tvora_Get_CANStatus_NoStruct)    \
    X(Tvora_Clr_BufOverflowLED)        \
    X(Tvora_Get_MODInfo_NoStruct)      \
    X(Tvora_Rst_MOD)                   \
    X(Tvora_SendCANMsg_NoStruct)       \
    X(Tvora_RecvCANMsg_NoStruct)       \
    X(Tvora_Get_RxMsgCnt)              \
    X(Tvora_Get_RxMsgBufIsFull)        \
    X(Tvora_Clr_RxMsgBuf)

TVORA_API Tvora_OpenCAN_NoStruct_Fn Tvora_OpenCAN_NoStruct;
TVORA_API Tvora_CloseCAN_Fn Tvora_CloseCAN;
TVORA_API Tvora_Set_CANFID_NoStruct_Fn Tvora_Set_CANFID_NoStruct;
TVORA_API Tvora_Get_CANFID_NoStruct_Fn Tvora_Get_CANFID_NoStruct;
TVORA_API Tvora_Set_CANFID_AllPass_Fn Tvora_Set_CANFID_AllPass;
TVORA_API Tvora_Get_CANStatus_NoStruct_Fn Tvora_Get_CANStatus_NoStruct;
TVORA_API Tvora_Clr_BufOverflowLED_Fn Tvora_Clr_BufOverflowLED;
TVORA_API Tvora_Get_MODInfo_NoStruct_Fn Tvora_Get_MODInfo_NoStruct;
TVORA_API Tvora_Rst_MOD_Fn Tvora_Rst_MOD;
TVORA_API Tvora_SendCANMsg_NoStruct_Fn Tvora_SendCANMsg_NoStruct;
TVORA_API Tvora_RecvCANMsg_NoStruct_Fn Tvora_RecvCANMsg_NoStruct;
TVORA_API Tvora_Get_RxMsgCnt_Fn Tvora_Get_RxMsgCnt;
TVORA_API Tvora_Get_RxMsgBufIsFull_Fn Tvora_Get_RxMsgBufIsFull;
TVORA_API Tvora_Clr_RxMsgBuf_Fn Tvora_Clr_RxMsgBuf;

#ifdef __cplusplus
}
#endif

#endif
