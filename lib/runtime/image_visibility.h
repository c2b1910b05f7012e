// Forced into every image source (-include). Everything in the image is one
// position-independent executable: marking every declaration hidden makes the
// compiler reach data and functions relative to the program counter, never
// through a GOT that nobody fills in.
#pragma GCC visibility push(hidden)
