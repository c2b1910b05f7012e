// The fatal halt of the start-up path and the traps that route fatal
// conditions into it. Nothing here uses global data: the halt is reached from
// the UEFI front-end too, which runs before the image's address table is
// corrected.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The start-up path's character output: a sink. It reads the text to its NUL
// and writes nothing anywhere, on either road.
void emit_startup_text(const char *text);

// Frames the message ("\n\n", message, "\n\n -- System halted"), hands the
// three texts to emit_startup_text and loops forever.
[[noreturn]] void halt_with_message(const char *message);

[[noreturn]] void trap_divide_by_zero(void);
[[noreturn]] void trap_stack_corruption(void);
// routine: the name of the routine whose bound check failed; it is dropped.
[[noreturn]] void trap_buffer_overflow(const char *routine);

#ifdef __cplusplus
}
#endif
