// Placement of the front-end's variables that start at zero.
//
// The image's zero-initialised data belongs to the start-up path, which
// clears it after the front-end has handed over and relies on its fixed
// contents. Variables of the front-end therefore live in the initialised
// data, even those whose initial value is zero: this attribute puts them
// there.
#pragma once

#define FRONT_END_DATA __attribute__((section(".data.front_end")))
