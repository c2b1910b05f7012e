// PCI bus-master disable before the exit from boot services: PCI devices are
// made to stop their DMA before the kernel takes over memory.
#pragma once

// Disconnects the firmware drivers of every PCI device on a bus other than 0
// that is not a VGA-compatible display controller, and then clears Bus
// Master Enable in the Command register of every PCI-to-PCI bridge (on any
// bus). Every disconnection happens before the first bridge is written.
// Returns nothing: failures are at most logged (level 3) and the caller goes
// on. The handle array that it obtains is given back before it returns.
void stop_bridge_dma();
