/* Formats a word by taking one nibble per pass, with shift falling from 28 to 0 and the loop
   ending at -4, so 0x1a gives 0000001a. value is read on each pass and must not share a register
   with out, shift or digit; the flags are overwritten. */
@ hex_digits value, out, shift, digit: stores the eight hexadecimal digits of
@ the word in value at out, most significant first, and a line feed after
@ them, advancing out past them; shift and digit are scratch registers. ARM
@ code of every architecture from ARMv4 on, using no stack. For the
@ assembly of the test programs, included through the C preprocessor.
.macro hex_digits value, out, shift, digit
        mov     \shift, #28
.Lhex_digit\@:
        mov     \digit, \value, lsr \shift
        and     \digit, \digit, #0xf
        cmp     \digit, #10
        addlo   \digit, \digit, #'0'
        addhs   \digit, \digit, #('a' - 10)
        strb    \digit, [\out], #1
        subs    \shift, \shift, #4
        bpl     .Lhex_digit\@
        mov     \digit, #'\n'
        strb    \digit, [\out], #1
.endm
