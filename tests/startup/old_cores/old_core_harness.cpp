// The processor table's routines on the older cores QEMU models, beyond the
// ARMv7 cores the image boots on. A bare-metal program, built for ARMv4 like
// the oldest of them, that links the start-up code's processor table as the
// image builds it and calls cpu_variant_clean, cpu_variant_enable and
// cpu_variant_disable exactly as the start-up path does (registers only, no
// stack), so that the record selection by MIDR runs too. For every call it
// checks what the routine leaves against the routine's rule, computed here on
// its own:
//   - the control register, read before and after;
//   - the registers that the entry point's contract keeps (r4-r8, r10, r11,
//     sp and the SPSR as the entry says; the CPSR's mode and mask bits);
//   - the translation table base, the domains and TTBCR after an MMU enable,
//     and every entry of the flat section map it wrote; the protection-unit
//     registers after a protection-unit enable; and memory left untouched
//     where nothing is to be written.
// Each enable/clean/disable round runs twice, for two kernel destinations.
// An exception ends the run through the test vectors at address 0 with its
// address; the result comes back as QEMU's exit status (0 pass, 1 fail).
//
// Which routine a core gets is the table's business, read out of the image by
// check_startup.py; what each core must end up with is stated below, one row
// per identification: the cores as QEMU models them, and identifications
// that no QEMU core carries (given with -cpu NAME,midr=...) on the QEMU core
// whose architecture and memory system match that record.
#include <stdint.h>

#include "tests/support/flat_map_rule.h"
#include "tests/support/semihost_report.h"

extern "C" {
void cpu_variant_enable();
void cpu_variant_disable();
void cpu_variant_clean();
void build_flat_section_map();
void old_core_call(void (*entry)(), const uint32_t *in, uint32_t *out);
[[noreturn]] void old_core_main();
// Named by the start-up code outside the processor table, never reached.
[[noreturn]] void dt_select_ram_base();
[[noreturn]] void unpack_payload();
}

namespace {

// System registers, coprocessor 15 with opc1 = 0: (CRn, CRm, opc2).
template <unsigned crn, unsigned crm, unsigned opc2>
uint32_t cp15_read() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c%c1, c%c2, %c3" : "=r"(v) : "i"(crn), "i"(crm), "i"(opc2));
  return v;
}
template <unsigned crn, unsigned crm, unsigned opc2>
void cp15_write(uint32_t v) {
  asm volatile("mcr p15, 0, %0, c%c1, c%c2, %c3" ::"r"(v), "i"(crn), "i"(crm), "i"(opc2) : "memory");
}
uint32_t read_midr() { return cp15_read<0, 0, 0>(); }
uint32_t read_sctlr() { return cp15_read<1, 0, 0>(); }
void write_sctlr(uint32_t v) { cp15_write<1, 0, 0>(v); }
// MMU cores.
uint32_t read_ttbr0() { return cp15_read<2, 0, 0>(); }
void write_ttbr0(uint32_t v) { cp15_write<2, 0, 0>(v); }
uint32_t read_ttbcr() { return cp15_read<2, 0, 2>(); }
void write_ttbcr(uint32_t v) { cp15_write<2, 0, 2>(v); }
uint32_t read_dacr() { return cp15_read<3, 0, 0>(); }
void write_dacr(uint32_t v) { cp15_write<3, 0, 0>(v); }
// Protection-unit cores of the ARM940T kind (the same encodings as TTBR0
// and DACR mean the cacheable and write-buffer bits there).
uint32_t read_mpu_region7_data() { return cp15_read<6, 7, 0>(); }
void write_mpu_region7_data(uint32_t v) { cp15_write<6, 7, 0>(v); }
uint32_t read_mpu_region7_insn() { return cp15_read<6, 7, 1>(); }
void write_mpu_region7_insn(uint32_t v) { cp15_write<6, 7, 1>(v); }
uint32_t read_mpu_dcacheable() { return cp15_read<2, 0, 0>(); }
void write_mpu_dcacheable(uint32_t v) { cp15_write<2, 0, 0>(v); }
uint32_t read_mpu_icacheable() { return cp15_read<2, 0, 1>(); }
void write_mpu_icacheable(uint32_t v) { cp15_write<2, 0, 1>(v); }
uint32_t read_mpu_bufferable() { return cp15_read<3, 0, 0>(); }
void write_mpu_bufferable(uint32_t v) { cp15_write<3, 0, 0>(v); }
uint32_t read_mpu_daccess() { return cp15_read<5, 0, 0>(); }
void write_mpu_daccess(uint32_t v) { cp15_write<5, 0, 0>(v); }
uint32_t read_mpu_iaccess() { return cp15_read<5, 0, 1>(); }
void write_mpu_iaccess(uint32_t v) { cp15_write<5, 0, 1>(v); }

// Control-register bits.
constexpr uint32_t SCTLR_MMU = 1u << 0, SCTLR_ALIGNMENT = 1u << 1, SCTLR_DCACHE = 1u << 2,
                   SCTLR_WRITE_BUFFER = 1u << 3, SCTLR_BIT4 = 1u << 4,
                   SCTLR_BIT5 = 1u << 5,  // ARMv7: CP15 barrier operations enabled
                   SCTLR_ICACHE = 1u << 12, SCTLR_ROUND_ROBIN = 1u << 14, SCTLR_UNALIGNED = 1u << 22,
                   SCTLR_TEX_REMAP = 1u << 28;
constexpr uint32_t SCTLR_V4_DISABLE = SCTLR_MMU | SCTLR_DCACHE | SCTLR_WRITE_BUFFER;
constexpr uint32_t SCTLR_V7_DISABLE = SCTLR_MMU | SCTLR_DCACHE;

enum class memory_kind : uint8_t { mmu, mpu_arm940_style, mpu_v7 };
enum class enable_kind : uint8_t { none, mmu_v4, mmu_v6, mmu_fa526, mmu_v7, caches_v7, mpu_arm940, mpu_arm740 };

// The control register the harness starts from: bits it sets and clears
// before the first call, so that a routine's setting, clearing or keeping
// them shows (QEMU keeps SCTLR as written, also the bits that hardware reads
// as one), and bits QEMU's model drops whatever is written.
struct sctlr_setup {
  uint32_t set, clear, read_as_zero;
};
constexpr uint32_t SCTLR_BITS_4_5 = SCTLR_BIT4 | SCTLR_BIT5;
constexpr sctlr_setup OLD_START = {SCTLR_ALIGNMENT, SCTLR_BITS_4_5, 0};
constexpr sctlr_setup V7A_START = {SCTLR_ALIGNMENT | SCTLR_TEX_REMAP, SCTLR_BITS_4_5, 0};
// QEMU's ARM946 keeps SCTLR bit 0 (protection unit on) at 0 whatever is
// written, so the protection-unit enables cannot show that bit there.
constexpr sctlr_setup ARM946_START = {SCTLR_ALIGNMENT, SCTLR_BITS_4_5, SCTLR_MMU};
// ARMv6 cores identified through the CPUID scheme take the ARMv7 record.
// Their SCTLR bits 6-3 read as one (QEMU's ARM11 MPCore resets them to 0):
// they are set as the core has them, since with bit 5 clear the ARMv7
// routines would take the path that only a core able to clear it takes.
constexpr sctlr_setup ARMV6_CPUID_START = {SCTLR_ALIGNMENT | 0x78, 0, 0};

struct core_case {
  uint32_t midr;
  const char *what;
  memory_kind memory;
  enable_kind enable;  // the record's disable and clean follow from it
  sctlr_setup start;
};

using M = memory_kind;
using E = enable_kind;

constexpr core_case cases[] = {
    // The cores as QEMU models them.
    {0x4401a11b, "SA-1100 (ARMv4, row 8)", M::mmu, E::mmu_v4, OLD_START},
    {0x6901b119, "SA-1110 (ARMv4, row 9)", M::mmu, E::mmu_v4, OLD_START},
    {0x54029252, "TI925T (ARMv4T, row 14)", M::mmu, E::mmu_v4, OLD_START},
    {0x41069265, "ARM926EJ-S (ARMv5TEJ, row 6)", M::mmu, E::mmu_v4, OLD_START},
    {0x41059461, "ARM946E-S (ARMv5TE protection unit, row 5)", M::mpu_arm940_style, E::mpu_arm940, ARM946_START},
    {0x4106a262, "ARM1026EJ-S (ARMv5TEJ, row 16)", M::mmu, E::mmu_v4, OLD_START},
    {0x69052100, "PXA250 (XScale ARMv5TE, row 15)", M::mmu, E::mmu_v4, OLD_START},
    {0x69054110, "PXA270 (XScale ARMv5TE, row 15)", M::mmu, E::mmu_v4, OLD_START},
    {0x4107b362, "ARM1136 r0 (ARMv6, row 17)", M::mmu, E::mmu_v6, OLD_START},
    {0x4117b363, "ARM1136 r1 (ARMv6, row 17)", M::mmu, E::mmu_v6, OLD_START},
    {0x410fb767, "ARM1176 (ARMv6, CPUID scheme, row 18)", M::mmu, E::mmu_v7, ARMV6_CPUID_START},
    {0x410fb022, "ARM11 MPCore (ARMv6, CPUID scheme, row 18)", M::mmu, E::mmu_v7, ARMV6_CPUID_START},
    {0x410fc080, "Cortex-A8 (ARMv7, row 18)", M::mmu, E::mmu_v7, V7A_START},
    {0x410fc090, "Cortex-A9 (ARMv7, row 18)", M::mmu, E::mmu_v7, V7A_START},
    {0x411fc153, "Cortex-R5 (ARMv7-R, no VMSA, row 18)", M::mpu_v7, E::caches_v7, OLD_START},
    // Identifications no QEMU core carries, on a core of their record's kind.
    {0x41560610, "ARM610 identification, pre-ARM7 format (row 1) on sa1100", M::mmu, E::none, OLD_START},
    {0x41007100, "ARM710 identification (row 2) on sa1100", M::mmu, E::none, OLD_START},
    {0x41807200, "ARM720T identification (row 3) on ti925t", M::mmu, E::mmu_v4, OLD_START},
    {0x41807400, "ARM740T identification (row 4) on arm946", M::mpu_arm940_style, E::mpu_arm740, ARM946_START},
    {0x41807700, "ARM7 format, part 0x770 (row 7) on ti925t", M::mmu, E::none, OLD_START},
    {0x5605690f, "Marvell ARMv5TE part 0x690 (row 10) on pxa270", M::mmu, E::mmu_v4, OLD_START},
    {0x56158123, "Marvell variant 1 part 0x812 (row 11) on arm926", M::mmu, E::mmu_v4, OLD_START},
    {0x56251311, "Marvell variant 2 (row 12) on arm926", M::mmu, E::mmu_v4, OLD_START},
    {0x66015261, "FA526 identification (ARMv4, row 13) on sa1100", M::mmu, E::mmu_fa526, OLD_START},
    {0x4107c000, "ARMv6 part 0xc00, no record of its own (row 19) on arm1136", M::mmu, E::none, OLD_START},
};

// The ARMv7 record's routines: the disable clears less, and the clean makes
// sure of SCTLR bit 5. The other records' disables clear MMU (or protection
// unit), data cache and write buffer; a record that returns does nothing.
bool armv7_record(enable_kind kind) { return kind == E::mmu_v7 || kind == E::caches_v7; }
uint32_t sctlr_cleared_by_disable(enable_kind kind) {
  return kind == E::none ? 0 : armv7_record(kind) ? SCTLR_V7_DISABLE : SCTLR_V4_DISABLE;
}

// The control register an enable leaves, from the one it found.
uint32_t sctlr_after_enable(enable_kind kind, uint32_t s) {
  constexpr uint32_t v4_on = SCTLR_ICACHE | SCTLR_ROUND_ROBIN | SCTLR_BIT5 | SCTLR_BIT4 | SCTLR_V4_DISABLE;
  constexpr uint32_t v7_on = SCTLR_UNALIGNED | SCTLR_ROUND_ROBIN | SCTLR_ICACHE | SCTLR_BIT5 | SCTLR_BIT4 |
                             SCTLR_WRITE_BUFFER | SCTLR_DCACHE;
  switch (kind) {
    case E::none: return s;
    case E::mmu_v4: return s | v4_on;
    case E::mmu_v6: return ((s & ~SCTLR_ALIGNMENT) | SCTLR_UNALIGNED) | v4_on;
    case E::mmu_fa526: return s | SCTLR_ICACHE | SCTLR_V4_DISABLE;
    case E::mmu_v7: return ((s | SCTLR_BIT5) & ~(SCTLR_TEX_REMAP | SCTLR_ALIGNMENT)) | v7_on | SCTLR_MMU;
    case E::caches_v7: return ((s | SCTLR_BIT5) & ~(SCTLR_TEX_REMAP | SCTLR_ALIGNMENT)) | v7_on;
    case E::mpu_arm940: return s | SCTLR_ICACHE | SCTLR_BIT5 | SCTLR_WRITE_BUFFER | SCTLR_DCACHE | SCTLR_MMU;
    case E::mpu_arm740: return s | SCTLR_V4_DISABLE;
  }
  return 0;
}

// What an MMU enable writes: the flat map's cacheable bits and the domains.
constexpr uint32_t V4_MAP_BITS = 0x1e, V7_MAP_BITS = 0x0e;
constexpr uint32_t V4_DACR = 0xffffffff, V7_DACR = 0xfffffffd;
constexpr uint32_t TTBCR_CLEARED_BY_V7 = 0x80000017;

bool writes_flat_map(enable_kind kind) {
  return kind == E::mmu_v4 || kind == E::mmu_v6 || kind == E::mmu_fa526 || kind == E::mmu_v7;
}
uint32_t flat_map_bits(enable_kind kind) { return kind == E::mmu_v7 ? V7_MAP_BITS : V4_MAP_BITS; }

// Values the harness writes first, so that the routines' writes show.
constexpr uint32_t DACR_BEFORE = 0x55555555;   // every domain client
constexpr uint32_t TTBCR_BEFORE = 0x37;        // PD1, PD0, N = 7 (as far as the core keeps them)
constexpr uint32_t PATTERN = 0x5a5a0000;       // | word index: memory nobody may write
constexpr uint32_t GUARD_WORDS = 4;            // around the table

// The protection-unit registers of the ARM940T kind, and what each enable
// leaves in them (region 7: base 0, 4 GiB, enabled; its cacheable, write-
// buffer and full-access bits).
struct mpu_register {
  const char *name;
  uint32_t (*read)();
  void (*write)(uint32_t);
  uint32_t after_arm940, after_arm740;  // NOT_WRITTEN: left as it was
};
constexpr uint32_t NOT_WRITTEN = 0xffffffff;
constexpr uint32_t REGION7 = 0x3f, REGION7_BIT = 0x80, REGION7_FULL_ACCESS = 0xc000;
// QEMU's ARM946 keeps one region set for both sides: the instruction-side
// region shows the data-side write (so the ARM940T enable's own write there
// is not seen apart from it), and no rule can say the ARM740T enable leaves
// it alone.
constexpr uint32_t SHARED_ON_QEMU = 0xfffffffe;
constexpr mpu_register mpu_registers[] = {
    {"region 7 (data)", read_mpu_region7_data, write_mpu_region7_data, REGION7, REGION7},
    {"region 7 (instruction)", read_mpu_region7_insn, write_mpu_region7_insn, REGION7, SHARED_ON_QEMU},
    {"data cacheable", read_mpu_dcacheable, write_mpu_dcacheable, REGION7_BIT, REGION7_BIT},
    {"instruction cacheable", read_mpu_icacheable, write_mpu_icacheable, REGION7_BIT, NOT_WRITTEN},
    {"write buffer", read_mpu_bufferable, write_mpu_bufferable, REGION7_BIT, REGION7_BIT},
    {"data access", read_mpu_daccess, write_mpu_daccess, REGION7_FULL_ACCESS, REGION7_FULL_ACCESS},
    {"instruction access", read_mpu_iaccess, write_mpu_iaccess, REGION7_FULL_ACCESS, NOT_WRITTEN},
};

// Registers in and out of old_core_call.
constexpr unsigned REG_SP = 13, IN_SPSR = 14, IN_WORDS = 15;
constexpr unsigned OUT_CPSR = 15, OUT_SPSR = 16, OUT_CPSR_BEFORE = 17, OUT_SPSR_BEFORE = 18, OUT_WORDS = 19;
constexpr uint32_t CPSR_MODE_AND_MASKS = 0x3ff;  // mode, T, F, I, A, E
constexpr const char *register_names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp"};
constexpr uint32_t bit(unsigned r) { return 1u << r; }
// What each entry point keeps (besides the SPSR and the CPSR's mode and masks).
constexpr uint32_t KEPT_BY_ENABLE = bit(4) | bit(5) | bit(7) | bit(8) | bit(REG_SP);
constexpr uint32_t KEPT_BY_DISABLE = bit(4) | bit(5) | bit(6) | bit(7) | bit(8) | bit(10) | bit(11) | bit(REG_SP);
constexpr uint32_t KEPT_BY_CLEAN = bit(4) | bit(5) | bit(6) | bit(7) | bit(8) | bit(REG_SP);
// sp points into the middle of a block of patterned words, which the
// routines (using no stack) must leave as they are.
constexpr uint32_t STACK_PROBE_WORDS = 64;
uint32_t stack_probe[2 * STACK_PROBE_WORDS];
constexpr uint32_t SPSR_CANARY = 0x600000d1;  // Z, C; IRQ and FIQ masked; FIQ mode

// Two kernel destinations: the table 16 KiB below, its 256 MiB window from
// the table rounded down to 256 KiB. 0x00148000 puts the window's start
// inside section 1, which holds the table and is cacheable only because the
// code runs in section 0; 0x04008000 leaves sections 2-0x3f, between the
// running code and the window, uncached.
constexpr uint32_t destinations[] = {0x00148000, 0x04008000};
constexpr uint32_t CLEAN_LENGTH = 0x100000;

struct harness {
  explicit harness(const core_case &c) : core(c) {}
  const core_case &core;
  line out;
  uint32_t failures = 0;
  const char *step = "";
  uint32_t destination = 0;

  line &fail() {
    ++failures;
    return out.put("FAIL ").hex(destination).put(' ').put(step).put(": ");
  }
  void expect(const char *what, uint32_t got, uint32_t want) {
    if (got != want) fail().put(what).put(' ').hex(got).put(" expected ").hex(want).end();
  }

  // Calls entry with every register set to a canary but the inputs, and
  // checks what its contract keeps.
  void call(void (*entry)(), uint32_t kept, uint32_t r0, uint32_t r1, uint32_t r4) {
    uint32_t in[IN_WORDS], result[OUT_WORDS];
    for (unsigned r = 0; r < REG_SP; ++r) in[r] = 0xc0de0000 | (r << 8) | r;
    in[0] = r0;
    in[1] = r1;
    in[4] = r4;
    in[REG_SP] = reinterpret_cast<uintptr_t>(&stack_probe[STACK_PROBE_WORDS]);
    in[IN_SPSR] = SPSR_CANARY;
    for (uint32_t i = 0; i < 2 * STACK_PROBE_WORDS; ++i) stack_probe[i] = PATTERN | i;
    old_core_call(entry, in, result);
    for (uint32_t i = 0; i < 2 * STACK_PROBE_WORDS; ++i)
      if (stack_probe[i] != (PATTERN | i)) {
        fail().put("memory around sp written (the stack used) at ").hex(reinterpret_cast<uintptr_t>(&stack_probe[i]))
            .end();
        break;
      }
    for (unsigned r = 0; r <= REG_SP; ++r)
      if ((kept & bit(r)) && result[r] != in[r])
        fail().put(register_names[r]).put(' ').hex(result[r]).put(" expected ").hex(in[r]).put(" (kept)").end();
    expect("SPSR", result[OUT_SPSR], result[OUT_SPSR_BEFORE]);
    expect("CPSR mode and masks", result[OUT_CPSR] & CPSR_MODE_AND_MASKS,
           result[OUT_CPSR_BEFORE] & CPSR_MODE_AND_MASKS);
  }

  // The control register around one call.
  void expect_sctlr(uint32_t before, uint32_t want) {
    const uint32_t after = read_sctlr();
    expect("SCTLR", after, want & ~core.start.read_as_zero);
    out.put("  ").put(step).put(": SCTLR ").hex(before).put(" -> ").hex(after).end();
  }

  uint32_t *table_words() const {
    return reinterpret_cast<uint32_t *>(flat_map_table(destination) - 4 * GUARD_WORDS);
  }
  static constexpr uint32_t TABLE_AND_GUARDS = FLAT_MAP_ENTRIES + 2 * GUARD_WORDS;

  void fill_table_area() {
    uint32_t *w = table_words();
    for (uint32_t i = 0; i < TABLE_AND_GUARDS; ++i) w[i] = PATTERN | i;
  }
  // Every word of the table against the rule, the guards untouched; or,
  // where no table is to be written, the whole area untouched.
  void check_table_area(bool written, uint32_t bits) {
    const uint32_t *w = table_words();
    const uint32_t table = flat_map_table(destination), window = flat_map_window(table);
    const uint32_t code_section = reinterpret_cast<uintptr_t>(&build_flat_section_map) >> 20;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < TABLE_AND_GUARDS; ++i) {
      const bool entry = i >= GUARD_WORDS && i < GUARD_WORDS + FLAT_MAP_ENTRIES;
      const uint32_t want =
          written && entry ? flat_map_entry(window, bits, code_section, i - GUARD_WORDS) : PATTERN | i;
      if (w[i] != want && ++wrong <= 4)
        fail().put("word at ").hex(reinterpret_cast<uintptr_t>(&w[i])).put(' ').hex(w[i]).put(" expected ")
            .hex(want).end();
    }
    if (written)
      out.put("  flat map at ").hex(table).put(", window ").hex(window).put(", bits ").hex(bits)
          .put(wrong ? ": wrong" : ": every entry as the rule").end();
  }

  // The registers the enable writes, set first to values it must change.
  uint32_t prepare_enable() {
    uint32_t ttbcr = 0;
    if (core.memory == M::mmu) {
      write_ttbr0(0);
      write_dacr(DACR_BEFORE);
      if (core.enable == E::mmu_v7) {
        write_ttbcr(TTBCR_BEFORE);
        ttbcr = read_ttbcr();
      }
    } else if (core.memory == M::mpu_arm940_style) {
      for (const auto &r : mpu_registers) r.write(0);
    }
    return ttbcr;
  }

  void check_enable(uint32_t ttbcr_before) {
    const bool mapped = writes_flat_map(core.enable);
    if (core.memory == M::mmu) {
      const bool v7 = core.enable == E::mmu_v7;
      expect("TTBR0", read_ttbr0(), mapped ? flat_map_table(destination) : 0);
      expect("DACR", read_dacr(), !mapped ? DACR_BEFORE : v7 ? V7_DACR : V4_DACR);
      if (v7) expect("TTBCR", read_ttbcr(), ttbcr_before & ~TTBCR_CLEARED_BY_V7);
    } else if (core.memory == M::mpu_arm940_style) {
      for (const auto &r : mpu_registers) {
        uint32_t want = core.enable == E::mpu_arm940 ? r.after_arm940
                        : core.enable == E::mpu_arm740 ? r.after_arm740
                                                        : NOT_WRITTEN;
        if (want == SHARED_ON_QEMU) continue;
        if (want == NOT_WRITTEN) want = 0;
        expect(r.name, r.read(), want);
      }
    }
    check_table_area(mapped, flat_map_bits(core.enable));
  }

  void clean(const char *name, uint32_t r4) {
    step = name;
    const uint32_t before = read_sctlr();
    call(cpu_variant_clean, KEPT_BY_CLEAN, destination, destination + CLEAN_LENGTH, r4);
    expect_sctlr(before, armv7_record(core.enable) ? before | SCTLR_BIT5 : before);
  }

  void disable(const char *name) {
    step = name;
    const uint32_t before = read_sctlr();
    call(cpu_variant_disable, KEPT_BY_DISABLE, 0, 0, 0);
    expect_sctlr(before, before & ~sctlr_cleared_by_disable(core.enable));
  }

  // One round as the start-up path runs it: a clean while the caches are not
  // on yet (r4 bit 0 set), the enable, a clean with the caches on, the
  // disable; then the disable once more with the instruction cache off,
  // which it must leave off.
  void round(uint32_t kernel_destination) {
    destination = kernel_destination;
    fill_table_area();
    const uint32_t ttbcr_before = prepare_enable();

    clean("clean before the enable", destination | 1);

    step = "enable";
    const uint32_t before = read_sctlr();
    call(cpu_variant_enable, KEPT_BY_ENABLE, 0, 0, destination);
    expect_sctlr(before, sctlr_after_enable(core.enable, before));
    check_enable(ttbcr_before);

    clean("clean", destination);
    disable("disable");
    write_sctlr(read_sctlr() & ~SCTLR_ICACHE);
    disable("disable with the instruction cache off");
  }
};

const core_case *find_case(uint32_t midr) {
  for (const auto &c : cases)
    if (c.midr == midr) return &c;
  return nullptr;
}

[[noreturn]] void stop(const char *why) {
  line out;
  out.put("FAIL: ").put(why).end();
  exit_qemu(1);
}

}  // namespace

extern "C" [[noreturn]] void dt_select_ram_base() { stop("dt_select_ram_base was called"); }
extern "C" [[noreturn]] void unpack_payload() { stop("unpack_payload was called"); }

extern "C" [[noreturn]] void old_core_main() {
  const uint32_t midr = read_midr();
  const core_case *core = find_case(midr);
  line out;
  out.put("old-core harness: MIDR ").hex(midr).put(" SCTLR at reset ").hex(read_sctlr()).end();
  if (!core) stop("no row of the harness for this identification");
  out.put(core->what).end();

  harness h(*core);
  write_sctlr((read_sctlr() | core->start.set) & ~core->start.clear);
  for (uint32_t d : destinations) h.round(d);

  out.put("result=").put(h.failures ? "fail" : "pass").end();
  exit_qemu(h.failures ? 1 : 0);
}
