@ Linked into a test build of the image only, before the payload: two bytes
@ that end the read-only data 2 bytes past a 4-byte boundary (the section is
@ 4-byte aligned), so that the XZ stream that follows directly, and the size
@ word after it (an XZ stream is a whole number of 4-byte units long), lie
@ at offsets of the form 4n + 2.
        .section .payload, "a"
        .balign 4
        .byte   0x2a, 0x2a
