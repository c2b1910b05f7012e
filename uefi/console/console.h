// Console output and the levelled log of the UEFI front-end.
//
// Every text that the front-end shows goes through here, on the firmware's
// text console (ConOut of `firmware_system_table`), so these serve only while
// boot services are available. Nothing here allocates: the buffers live on
// the stack (130 UTF-16 units for a chunk, 256 bytes for a message).
//
// A message text passed to log_message may begin with a level marker: byte
// 0x01 and a digit "0" to "7" (the level; the front-end uses 3 error,
// 4 warning, 6 information, 7 debug), or 0x01 and "c" (a continuation,
// printed like text without a marker). The words "ERROR: " and so on belong
// to each message's own text. Write a message as LOG_ERROR "ERROR: ...".
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

#define LOG_MARK "\001"
#define LOG_ERROR LOG_MARK "3"
#define LOG_WARNING LOG_MARK "4"
#define LOG_INFO LOG_MARK "6"
#define LOG_DEBUG LOG_MARK "7"
#define LOG_CONTINUATION LOG_MARK "c"

// A levelled message is printed only when its level is below the threshold.
// Initial value 7 (levels 0 to 6 print); the option words store 4 ("quiet")
// and 10 (the item "debug" of "efi").
extern int32_t log_threshold;

// Writes a NUL-terminated UTF-16 string through ConOut->OutputString and
// returns its status.
EFI_STATUS console_write_utf16(const CHAR16 *text);

// Writes NUL-terminated UTF-8 text (any bytes accepted; an invalid sequence
// shows byte by byte), as UTF-16 in chunks of at most 127 units, with a
// carriage return before each line feed. An empty text makes no call.
void console_write_utf8(const char *text);

// printf-like levelled output (conversions of format_bounded). Returns 0 when
// the message is suppressed, else the formatted length (without the prefix
// "EFI stub: " of levelled messages) when it is at most 255, and -1 when it
// was longer: then its first 255 bytes and "[Message truncated]\n" are shown.
int32_t log_message(const char *format, ...);

// Waits up to `microseconds` for one key stroke on ConIn. EFI_SUCCESS with the
// key; EFI_TIMEOUT when the time ran out first (key untouched);
// EFI_UNSUPPORTED without ConIn; otherwise the failing service's status. The
// timer event is closed on every return after its creation.
EFI_STATUS keystroke_with_deadline(uint32_t microseconds, EFI_INPUT_KEY *key);
