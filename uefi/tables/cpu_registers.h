// The processor registers that the front-end reads: the current program
// status, the system control register of the current mode and the
// memory-model feature register.
//
// In the image each read is one instruction. Test builds (host and bare-metal
// ARM) cannot choose the mode they run in, so there the reads return the
// values of `cpu_register_values`, which a test sets to the state it wants
// the front-end to see.
#pragma once

#include <stdint.h>

// CPSR bits [4:0] and the value they hold in HYP mode.
constexpr uint32_t cpsr_mode_mask = 0x1f;
constexpr uint32_t cpsr_mode_hyp = 0x1a;
// SCTLR and HSCTLR bit 0: the MMU of that mode is on.
constexpr uint32_t sctlr_mmu_enable = 0x1;
// ID_MMFR0 bits [3:0]: the VMSA support level.
constexpr uint32_t id_mmfr0_vmsa_mask = 0xf;

#if defined(ORVIK_IMAGE)

inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

inline uint32_t read_sctlr() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
  return value;
}

// Readable in HYP mode only.
inline uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
  return value;
}

inline uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
  return value;
}

#else

struct cpu_register_set {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};

// What the reads return in test builds; a test writes it.
extern cpu_register_set cpu_register_values;

inline uint32_t read_cpsr() { return cpu_register_values.cpsr; }
inline uint32_t read_sctlr() { return cpu_register_values.sctlr; }
inline uint32_t read_hsctlr() { return cpu_register_values.hsctlr; }
inline uint32_t read_id_mmfr0() { return cpu_register_values.id_mmfr0; }

#endif
