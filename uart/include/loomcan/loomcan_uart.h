/*
 * LoomCAN_UART, the serial port library: numbered COM ports, text commands with an
 * optional checksum, binary blocks, and the Modbus RTU CRC-16.
 *
 * COM port n is the device "<COM dir>/COM<n>" (usually a symlink to /dev/ttyUSB0, a pty,
 * ...). The COM dir is the environment variable LOOMCAN_COM_DIR, default /dev/loomcan,
 * read at every open. Nothing else is ever opened.
 *
 * State lives in process-local tables of 257 entries (ports 0-256); the library has no
 * threads. It does not serialise calls: one thread at a time per port. Every export
 * returns a 16-bit result and never lets an exception escape.
 *
 * Port arguments are 32-bit; the exports use their low 8 bits (0-255), except
 * DataSizeInCom, DataSizeOutCom, SetLineStatus and GetLineStatus, which take the number
 * as given (callers pass 0-255; 256 is a table entry that is never open; numbers above it
 * are answered as documented there and never index outside the tables).
 *
 * Widths: ports, baud rates, format arguments, flags, line, state, type and mode are
 * 32-bit; time-outs are 16-bit milliseconds; byte counts are 16-bit; characters 8-bit.
 *
 * Every opened port is configured raw: no echo, no line editing, no translation, reads
 * return at once with what is waiting. The device is held with an exclusive flock while
 * open, so a second opener (another process, or this one) gets 26.
 */
#ifndef LOOMCAN_LOOMCAN_UART_H
#define LOOMCAN_LOOMCAN_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (16-bit) ---------------------------------------------------------- */

#define LOOMCAN_UART_OK 0u
/* Open_Com: the system refused to configure the device (it is not a serial line, or
 * refused the rate or format). Receive functions: 1022 reply bytes stored and the reply
 * has not ended (the reply is kept, with a zero byte after it). */
#define LOOMCAN_UART_CONFIG_OR_TOO_LONG 1u
#define LOOMCAN_UART_PORT_RANGE 2u         /* Open_Com: port number outside 0-256 */
#define LOOMCAN_UART_FLOW_TYPE 4u          /* Set_FlowControl, Get_FlowControl: type above 5 */
#define LOOMCAN_UART_CHECKSUM 7u           /* reply checksum wrong (reply kept in the buffer) */
#define LOOMCAN_UART_NOT_OPEN 8u           /* port not opened by Open_Com */
#define LOOMCAN_UART_TERMINATOR_BROKEN 12u /* Send_Receive_UserCmd: reply broke off in its terminator */
#define LOOMCAN_UART_TIMEOUT 15u           /* silence longer than the time-out */
#define LOOMCAN_UART_ALREADY_OPEN 25u      /* Open_Com: port already open; nothing changed */
#define LOOMCAN_UART_OPEN_FAILED 26u       /* Open_Com: device absent, unreadable or in use */
#define LOOMCAN_UART_WRITE_FAILED 27u      /* not all bytes were written */
#define LOOMCAN_UART_MODBUS_CRC 0xFFFFu    /* Send_Receive_Binary: reply CRC wrong */

/* Low-level results, 16-bit two's complement. */
#define LOOMCAN_UART_LL_PORT_RANGE 0xFFFFu  /* -1: port number outside 0-256 (DataSizeInCom, DataSizeOutCom) */
#define LOOMCAN_UART_LL_SYSTEM 0xFFFEu      /* -2: a system call failed */
#define LOOMCAN_UART_LL_NOT_OPEN 0xFFFDu    /* -3: device not open; no export returns it: those
                                               that do not check the open flag document
                                               their own result for a closed port */
/* -4: argument out of range. Refusals: nothing is sent, read or changed.
 *  - Open_Com, Change_Config: baud rate not in the table, data bits outside 5-8, parity
 *    outside 0-4, stop bits outside 0-2;
 *  - Change_Baudrate: rate 0 (it would hang the line up);
 *  - every command-sending export: a frame (text after its cut, checksum, terminator and
 *    zero byte) longer than the 1024-byte send buffer; the caller's text is not cut;
 *  - Receive_Binary: byte count 0;
 *  - a null pointer where the call needs one (out-pointers for the wait count and the
 *    elapsed time may be null). */
#define LOOMCAN_UART_LL_ARGUMENT 0xFFFCu
/* -14 and -15: SetLineStatus leaves RTS (under handshake or toggle control) or DTR (under
 * handshake control) alone; the export still returns 0, so these never reach a caller. */
#define LOOMCAN_UART_LL_RTS_CONTROLLED 0xFFF2u
#define LOOMCAN_UART_LL_DTR_CONTROLLED 0xFFF1u

#define LOOMCAN_UART_VERSION 535u
#define LOOMCAN_UART_PORT_ENTRIES 257u
#define LOOMCAN_UART_SEND_BUFFER_BYTES 1024u
#define LOOMCAN_UART_REPLY_LIMIT 1022u /* stored reply bytes at most; a zero byte follows */

/* ---- Port management ---------------------------------------------------------------- */

/* 535. */
uint16_t Get_Uart_Version(void);

/* Opens COM port `port` (low 8 bits). baudRate: one of 50, 75, 110, 134, 150, 300, 600,
 * 1200, 1800, 2400, 4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600.
 * dataBits 5-8; parity 0 none, 1 odd, 2 even, 3 mark, 4 space (any but none also checks
 * parity); stopBits 0 = one, 1 or 2 = two (one and a half with 5 data bits).
 * The port starts with DTR and RTS on, no flow control, parity errors replaced by '?'.
 * Results, in the order checked: 25 already open (nothing changes); 0xFFFC an argument
 * outside the lists above (nothing opened); 26 device absent or in use; 1 not a serial
 * line (closed again); then the rate and format are applied: 0, or 1 when the system
 * refuses them, in which case the port is open with 38400 8N1 and must still be closed. */
uint16_t Open_Com(uint32_t port, uint32_t baudRate, uint32_t dataBits, uint32_t parity, uint32_t stopBits);

/* Closes the port if open. Always 0. */
uint16_t Close_Com(uint32_t port);

/* Rate and format as for Open_Com, on an open port. 8 not open; 0xFFFC bad argument
 * (nothing changes); 0xFFFE refused by the system (previous settings stay in force); 0. */
uint16_t Change_Config(uint32_t port, uint32_t baudRate, uint32_t dataBits, uint32_t parity, uint32_t stopBits);

/* Any rate above 0, not limited to the table. 8 not open; 0xFFFC rate 0; 0xFFFE refused
 * (previous rate in force); 0. */
uint16_t Change_Baudrate(uint32_t port, uint32_t baudRate);

/* mode 0: parity-error replacement off, error character 0; mode 1: on with `character`;
 * other non-zero modes: on with '?'. Kept in the library's settings (Linux reads a
 * character with a parity error as NUL). 0, or 0xFFFE when the port is not open or the
 * system refuses (then nothing changes). */
uint16_t Change_ParityErrorCheck(uint32_t port, uint32_t mode, uint8_t character);

/* 0 = the device can be opened now, 1 = it cannot (absent, in use, also by this library).
 * Opens and closes the device at once; the library's state for the port is untouched. */
uint16_t Get_Com_Status(uint32_t port);

/* The open flag: 1 if this library has the port open, else 0. */
uint16_t Get_Com_Status_MOS(uint32_t port);

/* Bytes waiting in the input (output) queue, at most 32767. 8 when the port is not open
 * (indistinguishable from 8 waiting bytes); 0xFFFF port number above 256 (the number is
 * not masked); 0xFFFE the system call failed. */
uint16_t DataSizeInCom(uint32_t port);
uint16_t DataSizeOutCom(uint32_t port);

/* Discard what waits in the input (output) queue. 0, also for a port that is not open
 * (nothing to discard); 0xFFFE when the system call fails on an open port. */
uint16_t ClearInCom(uint32_t port);
uint16_t ClearOutCom(uint32_t port);

/* line 1 = DTR, 2 = RTS, 3 = both; state 0 = off, 1 = on (line 3: any non-zero = on).
 * DTR under handshake control and RTS under handshake or toggle control are left alone;
 * other lines, or other states for lines 1 and 2, do nothing. The port number is not
 * masked: above 256 gives 8. 8 not open, else 0. */
uint16_t SetLineStatus(uint32_t port, uint32_t line, uint32_t state);

/* Input line 0 = CTS, 1 = DSR, 2 = ring indicator, 3 = carrier detect: 1 on, 0 off. A
 * device without modem lines (a pty) and any other line number read 0. The port number
 * is not masked: above 256 gives 8. 8 not open. */
uint16_t GetLineStatus(uint32_t port, uint32_t inputLine);

/* type 0 CTS output flow (mode non-zero on); 1 RTS (mode 2 handshake, 3 toggle, 1 plain
 * line on, anything else plain line off); 2 DSR output flow; 3 DTR (mode 2 handshake,
 * 1 plain line on, else off); 4 XON/XOFF on output; 5 XON/XOFF on input (non-zero on).
 * DSR flow, DTR handshake and RTS toggle have no Linux counterpart: they are kept and
 * reported back, nothing more. 8 not open; 4 type above 5; else 0, whatever the system
 * answered. */
uint16_t Set_FlowControl(uint32_t port, uint32_t type, uint32_t mode);

/* The current setting of `type` (as above): 0/1 for types 0, 2, 4, 5; the RTS mode for
 * type 1 (0 disabled, 1 enabled, 2 handshake, 3 toggle); the DTR mode for type 3 (0, 1,
 * 2 handshake). 8 not open; 4 type above 5. */
uint16_t Get_FlowControl(uint32_t port, uint32_t type);

/* state non-zero starts a break on the line, 0 ends it. 0, or 0xFFFE on failure (a port
 * that is not open fails: the open flag is not checked). */
uint16_t Set_Break(uint32_t port, uint32_t state);

/* ---- Command exchange --------------------------------------------------------------- */
/*
 * Command frame: the text, then (checksum flag non-zero) two upper-case hex digits of the
 * low 8 bits of the text's byte sum, then the terminator (CR unless said otherwise). The
 * frame is built in the port's 1024-byte send buffer with a zero byte after it (not
 * sent); a frame that would not fit is refused with 0xFFFC. Before sending, both queues
 * of the device are discarded (failure: 0xFFFE).
 *
 * Receiving: non-blocking read attempts; when one finds nothing, the call waits for input
 * for at most 1 ms (in poll(), so it costs no processor time and ends as soon as a byte
 * arrives) before the next attempt. The time-out is the longest silence allowed before
 * the first byte and between bytes: 15, with what arrived so far in the buffer. Reply buffers are the
 * caller's and must hold 1023 bytes (Receive_Binary: byte count + 1, at most 1023): at
 * most 1022 bytes are stored, and a zero byte always follows the stored bytes. When 1022
 * bytes are stored and the reply has not ended, the result is 1.
 * Reply checksum (flag non-zero): the reply must end in two upper-case hex digits of the
 * low 8 bits of the sum of the bytes before them (lower-case fails, fewer than two
 * characters fail): 0 or 7; the digits stay in the reply. Flag 0: every reply passes.
 * Wait count: (empty read attempts mod 65536) / 200, where each millisecond spent waiting
 * for input counts as 200 empty attempts: about the milliseconds spent waiting.
 * Every export: 8 when the port is not open, and nothing is sent or read.
 */

/* Sends the command text up to its first space; the caller's text is cut there (a zero
 * byte is written in place of the space). 0; 8; 0xFFFE discarding failed; 0xFFFC frame
 * too long; 27 the write failed (the output queue is discarded). */
uint16_t Send_Cmd(uint32_t port, char* command, uint32_t checksumFlag);
/* As Send_Cmd, with `endChar` in place of the CR. */
uint16_t Send_Cmd_WithChar(uint32_t port, char* command, uint32_t checksumFlag, uint8_t endChar);

/* Writes `count` bytes, unframed, without discarding anything, after writing a zero byte
 * at buffer[count] (the buffer must have room for count + 1 bytes). 0 all written; 27
 * otherwise (the output queue is discarded); 8. */
uint16_t Send_Binary(uint32_t port, uint8_t* buffer, uint16_t count);

/* Receives up to a CR, read a byte at a time; the CR is not stored. 0; 7; 15; 1; 8. */
uint16_t Receive_Cmd(uint32_t port, char* reply, uint16_t timeoutMs, uint32_t checksumFlag, uint16_t* waitCount);
/* Receives up to `endChar`, which is stored as the reply's last byte. The checksum test
 * looks at the reply without that end character. 0; 7; 15; 1; 8. */
uint16_t Receive_Cmd_WithChar(uint32_t port, char* reply, uint16_t timeoutMs, uint32_t checksumFlag,
                              uint16_t* waitCount, uint8_t endChar);

/* Receives exactly `count` bytes (1-1022), read as many at a time as are still wanted, and
 * writes a zero byte after them: 0; 15 (the bytes so far, then a zero byte); 8; 0xFFFC
 * count 0; a count above 1022 ends with 1 after 1022 bytes. */
uint16_t Receive_Binary(uint32_t port, uint8_t* buffer, uint16_t timeoutMs, uint16_t count, uint16_t* waitCount);

/* One read without waiting of up to `maximum` bytes; no zero byte is added. The number of
 * bytes read (0 if none, also when the read fails or buffer is null); 8 not open. */
uint16_t Receive_Binary_MOS(uint32_t port, uint8_t* buffer, uint16_t maximum);

/* One read without waiting of up to `maximum` bytes, then a zero byte after them (the
 * buffer holds maximum + 1); *elapsedMs = the milliseconds the call took (elapsedMs may
 * be null). The number of bytes read (0 if none, or when the read fails or buffer is
 * null); 8 not open. */
uint16_t ReadComn(uint32_t port, uint8_t* buffer, uint16_t maximum, uint32_t* elapsedMs);

/* Sends the command (text cut after at most 1022 characters, a zero byte written into
 * the caller's text there), then receives, reading up to 4 bytes at a time, until a read
 * brings a CR: the reply is what came before the CR; bytes after it in the same read are
 * dropped. 0; 7; 15; 1; 8; 0xFFFE discarding failed; 0xFFFC frame too long. A failed
 * write is not reported by itself: the receive then ends with 15. */
uint16_t Send_Receive_Cmd(uint32_t port, char* command, char* reply, uint16_t timeoutMs, uint32_t checksumFlag,
                          uint16_t* waitCount);
/* As Send_Receive_Cmd, but the frame ends in `endChar` and the reply ends with it (read a
 * byte at a time, end character stored, checksum as Receive_Cmd_WithChar). */
uint16_t Send_Receive_Cmd_WithChar(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                   uint32_t checksumFlag, uint16_t* waitCount, uint8_t endChar);
/* As Send_Receive_Cmd, but between the write and the receive it waits, 1 ms at a time,
 * until more than bitCount x 1000 / (the port's baud rate) + 10 ms have passed: the time
 * the reply's bits take on the line. */
uint16_t Send_Receive_Cmd_Length(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                 uint32_t checksumFlag, uint16_t* waitCount, uint32_t bitCount);
/* As Send_Receive_Cmd with the caller's terminator (`terminatorLength` bytes) in place of
 * the CR, both in the frame and for the reply, read a byte at a time. The terminator is
 * not kept in the reply. Bytes that match the start of the terminator are stored until
 * the sequence completes; a byte that breaks it after its first byte matched ends the
 * exchange with 12 (that byte is not stored). With length 0 no reply ever ends: 15 or 1. */
uint16_t Send_Receive_UserCmd(uint32_t port, char* command, char* reply, uint16_t timeoutMs, uint32_t checksumFlag,
                              uint16_t* waitCount, const uint8_t* terminator, uint16_t terminatorLength);

/* Appends the Modbus CRC (low byte first) at data[count] and data[count + 1] (the buffer
 * needs count + 3 bytes), sends count + 2 bytes, pauses 1 ms, receives replyCount + 2
 * bytes (the reply buffer needs replyCount + 3) and checks the CRC of the first
 * replyCount bytes against the two after them. 0; 0xFFFF CRC wrong (the reply is kept);
 * 15; 1; 8; 0xFFFC null pointer. */
uint16_t Send_Receive_Binary(uint32_t port, uint8_t* data, uint16_t count, uint8_t* reply, uint16_t replyCount,
                             uint16_t timeoutMs);

/* The Modbus RTU CRC-16 of `count` bytes, as the two bytes in sending order (low byte of
 * the CRC value first): "123456789" gives 37 4B. 0; 0xFFFC null pointer. */
uint16_t ModbusGetCRC16(const uint8_t* data, uint8_t* crc, uint16_t count);

#ifdef __cplusplus
}
#endif

#endif /* LOOMCAN_LOOMCAN_UART_H */
