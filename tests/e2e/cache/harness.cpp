// Bare-metal probe of the cache entry points.  It calls caches_enable,
// caches_clean_range and caches_disable the way the start-up code does, with
// every register seeded, and reports over semihosting what each call left:
// which registers changed, the control, translation and protection registers,
// and the translation table.  It judges nothing itself: the driver
// (cache_e2e.py) holds the expectations.
//
// The steps come from the semihosting command line, one word each:
//   vmsa            TTBR0 and DACR exist: seed and report them
//   ttbcr:SEED      TTBCR exists: seed it with SEED and report it
//   pmsa            the protection-unit registers exist: seed and report them
//   clearben        clear SCTLR bit 5 first (the CP15BEN set path)
//   copy:ADDR       run the routines from a copy at ADDR from here on
//   pending:S:E:R   caches_clean_range over [S, E) with r4 = R | pending bit
//   cycle:R:S:E     caches_enable with r4 = R, then caches_clean_range over
//                   [S, E) with r4 = R, then caches_disable
//   clean:S:E:R4    caches_clean_range over [S, E) with r4 = R4 as given
// The first word is the program's name.  Report lines are "key=value"; the
// last one is "done=1".

#include <stdint.h>

#include "cp15.h"

using u32 = uint32_t;

extern "C" {
u32 semihost_call(u32 operation, const void *argument);
void call_with_seeds(u32 entry, const u32 *seeds, u32 *results);
void caches_enable();
void caches_disable();
void caches_clean_range();
void build_identity_section_map();
extern char __cache_code_start[];
extern char __cache_code_end[];
[[noreturn]] void harness_main(u32 started_before);
}

namespace {

constexpr u32 kSysWrite0 = 0x04;
constexpr u32 kSysGetCmdline = 0x15;
constexpr u32 kSysExit = 0x18;
constexpr u32 kExitApplication = 0x20026;

constexpr u32 kTableFill = 0xa5a5a5a5;
constexpr u32 kSentinel = 0x5e171e15;
constexpr u32 kSpsrSeed = 0x900000d1;  // N, V, IRQ and FIQ masked, FIQ mode
constexpr int kGuardWords = 64;

// Seed and result layouts of call_with_seeds.
constexpr int kSeedSp = 13, kSeedSpsr = 14, kSeedWords = 15;
constexpr int kOutSp = 13, kOutCpsr = 15, kOutSpsr = 16, kOutWords = 17;

#define CP15_READER(name, ...)                      \
  u32 read_##name() {                               \
    u32 v;                                          \
    asm volatile(CP15_MRC(__VA_ARGS__) : "=r"(v));  \
    return v;                                       \
  }
#define CP15_ACCESSORS(name, ...)  \
  CP15_READER(name, __VA_ARGS__)   \
  void write_##name(u32 v) { asm volatile(CP15_MCR(__VA_ARGS__) : : "r"(v) : "memory"); }

CP15_READER(midr, CP15_MIDR)
CP15_READER(ctr, CP15_CTR)
CP15_READER(hsctlr, CP15_HSCTLR)
CP15_ACCESSORS(sctlr, CP15_SCTLR)
CP15_ACCESSORS(ttbr0, CP15_TTBR0)
CP15_ACCESSORS(ttbcr, CP15_TTBCR)
CP15_ACCESSORS(dacr, CP15_DACR)
CP15_ACCESSORS(pu_dcache, CP15_PU_DATA_CACHEABLE)
CP15_ACCESSORS(pu_icache, CP15_PU_INSN_CACHEABLE)
CP15_ACCESSORS(pu_wbuf, CP15_PU_WRITE_BUFFER)
CP15_ACCESSORS(pu_daccess, CP15_PU_DATA_ACCESS)
CP15_ACCESSORS(pu_iaccess, CP15_PU_INSN_ACCESS)
CP15_ACCESSORS(pu_dregion7, CP15_PU_DATA_REGION7)
CP15_ACCESSORS(pu_iregion7, CP15_PU_INSN_REGION7)

u32 read_cpsr() {
  u32 v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

bool in_hyp() { return (read_cpsr() & 0x1f) == 0x1a; }

// ---- report output -------------------------------------------------------

struct Text {
  char buf[240];
  int n = 0;
  void add(const char *s) {
    while (*s && n < int(sizeof buf) - 2) buf[n++] = *s++;
  }
  void hex(u32 v) {
    add("0x");
    for (int shift = 28; shift >= 0; shift -= 4) buf[n++] = "0123456789abcdef"[(v >> shift) & 15];
  }
  void short_hex(u32 v) {
    int shift = 28;
    while (shift > 0 && ((v >> shift) & 15) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) buf[n++] = "0123456789abcdef"[(v >> shift) & 15];
  }
  void emit() {
    buf[n++] = '\n';
    buf[n] = 0;
    semihost_call(kSysWrite0, buf);
    n = 0;
  }
};

void report(const char *tag, const char *key, u32 value) {
  Text t;
  t.add(tag);
  t.add(".");
  t.add(key);
  t.add("=");
  t.hex(value);
  t.emit();
}

// ---- the command line ----------------------------------------------------

char cmdline[1024];

struct Word {
  char name[16];
  u32 value[3];
  int values;
};

u32 parse_hex(const char *&p) {
  u32 v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + u32(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + u32(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = v * 16 + u32(c - 'A' + 10);
    else return v;
  }
}

// Reads the next word at p; false at the end of the line.
bool next_word(const char *&p, Word &w) {
  while (*p == ' ') ++p;
  if (!*p) return false;
  int n = 0;
  while (*p && *p != ' ' && *p != ':') {
    if (n < int(sizeof w.name) - 1) w.name[n++] = *p;
    ++p;
  }
  w.name[n] = 0;
  w.values = 0;
  while (*p == ':') {
    ++p;
    u32 v = parse_hex(p);
    if (w.values < 3) w.value[w.values++] = v;
  }
  while (*p && *p != ' ') ++p;
  return true;
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// ---- what exists on this processor ----------------------------------------

struct Machine {
  bool vmsa = false;
  bool ttbcr = false;
  bool pmsa = false;
  u32 ttbcr_seed = 0;
  u32 code_base = u32(__cache_code_start);  // where the routines run
} machine;

u32 routine(void (*fn)()) { return machine.code_base + (u32(fn) - u32(__cache_code_start)); }

void seed_system_registers() {
  if (machine.vmsa) {
    write_ttbr0(0x0badc000);
    write_dacr(0x55555555);
  }
  if (machine.ttbcr) write_ttbcr(machine.ttbcr_seed);
  if (machine.pmsa) {
    write_pu_dregion7(0);
    write_pu_iregion7(0);
    write_pu_dcache(0x01);
    write_pu_icache(0x02);
    write_pu_wbuf(0x04);
    write_pu_daccess(0x3);
    write_pu_iaccess(0xc);
  }
}

void report_system_registers(const char *tag) {
  report(tag, "sctlr", read_sctlr());
  if (machine.vmsa) {
    report(tag, "ttbr0", read_ttbr0());
    report(tag, "dacr", read_dacr());
  }
  if (machine.ttbcr) report(tag, "ttbcr", read_ttbcr());
  if (machine.pmsa) {
    report(tag, "pu_dregion7", read_pu_dregion7());
    report(tag, "pu_iregion7", read_pu_iregion7());
    report(tag, "pu_dcache", read_pu_dcache());
    report(tag, "pu_icache", read_pu_icache());
    report(tag, "pu_wbuf", read_pu_wbuf());
    report(tag, "pu_daccess", read_pu_daccess());
    report(tag, "pu_iaccess", read_pu_iaccess());
  }
  if (in_hyp()) report(tag, "hsctlr", read_hsctlr());
}

// ---- one call with seeded registers ---------------------------------------

u32 guard[kGuardWords];

u32 guard_word(int i) { return 0x57ac0000 | u32(i); }

// Calls fn with r4 as given, r0 and r1 too when they are the range of a
// clean, and every other register seeded with a value of its own, sp inside a
// guard area.  Reports the registers that came back changed, whether sp,
// SPSR, the mode and the guard area are as they were, and r4.
struct Range {
  u32 start, end;
  bool given;
};

void seeded_call(const char *tag, u32 fn, u32 r4, Range range = {0, 0, false}) {
  u32 seeds[kSeedWords];
  u32 results[kOutWords];
  for (int i = 0; i < 13; ++i) seeds[i] = 0x5eed0000 | u32(i) << 8 | u32(i);
  if (range.given) {
    seeds[0] = range.start;
    seeds[1] = range.end;
  }
  seeds[4] = r4;
  for (int i = 0; i < kGuardWords; ++i) guard[i] = guard_word(i);
  seeds[kSeedSp] = u32(&guard[kGuardWords / 2]);
  seeds[kSeedSpsr] = kSpsrSeed;
  u32 cpsr = read_cpsr();

  call_with_seeds(fn, seeds, results);

  Text changed;
  changed.add(tag);
  changed.add(".changed=");
  for (int i = 0; i < 13; ++i) {
    if (results[i] == seeds[i]) continue;
    changed.add(i < 10 ? "r" : "r1");
    changed.short_hex(u32(i % 10));
    changed.add("/");
  }
  changed.emit();
  bool guard_intact = true;
  for (int i = 0; i < kGuardWords; ++i) guard_intact = guard_intact && guard[i] == guard_word(i);
  report(tag, "r4", results[4]);
  report(tag, "sp_kept", results[kOutSp] == seeds[kSeedSp]);
  report(tag, "spsr_kept", results[kOutSpsr] == seeds[kSeedSpsr]);
  report(tag, "mode_kept", (results[kOutCpsr] & 0x1ff) == (cpsr & 0x1ff));
  report(tag, "guard_intact", guard_intact);
}

// ---- the translation table -------------------------------------------------

u32 table_base(u32 run) { return (run - 0x4000) & ~u32(0x3fff); }

void prepare_table(u32 run) {
  volatile u32 *table = reinterpret_cast<volatile u32 *>(table_base(run));
  for (int i = 0; i < 4096; ++i) table[i] = kTableFill;
  table[-1] = kSentinel;
  table[4096] = kSentinel;
}

// The table as runs of equal low 12 bits, "first+count:bits", with "x" for
// an entry that does not map its own MiB as a section address.
void report_table(const char *tag, u32 run) {
  volatile u32 *table = reinterpret_cast<volatile u32 *>(table_base(run));
  Text t;
  t.add(tag);
  t.add(".table=");
  int start = 0;
  int code = -1;
  for (int i = 0; i <= 4096; ++i) {
    int c = -2;
    if (i < 4096) {
      u32 e = table[i];
      c = ((e >> 20) == u32(i) && (e & 0xff000) == 0) ? int(e & 0xfff) : -1;
    }
    if (i > 0 && c == code) continue;
    if (i > 0) {
      t.short_hex(u32(start));
      t.add("+");
      t.short_hex(u32(i - start));
      t.add(":");
      if (code < 0) t.add("x");
      else t.short_hex(u32(code));
      t.add("/");
      if (t.n > 180) {
        t.emit();
        t.add(tag);
        t.add(".table+=");
      }
    }
    start = i;
    code = c;
  }
  t.emit();
  report(tag, "below_table", table[-1]);
  report(tag, "after_table", table[4096]);
}

// ---- the steps -------------------------------------------------------------

void tag_for(char *out, const char *prefix, int n, const char *suffix) {
  Text t;
  t.add(prefix);
  t.short_hex(u32(n));
  t.add(suffix);
  for (int i = 0; i < t.n; ++i) out[i] = t.buf[i];
  out[t.n] = 0;
}

void run_cycle(int n, u32 run, u32 clean_start, u32 clean_end) {
  char tag[24];
  tag_for(tag, "cycle", n, "");
  report(tag, "run", run);
  report(tag, "builder", routine(build_identity_section_map));
  prepare_table(run);
  seed_system_registers();
  tag_for(tag, "cycle", n, ".before");
  report_system_registers(tag);

  tag_for(tag, "cycle", n, ".enable");
  seeded_call(tag, routine(caches_enable), run);
  report_system_registers(tag);
  report_table(tag, run);

  tag_for(tag, "cycle", n, ".clean");
  seeded_call(tag, routine(caches_clean_range), run, {clean_start, clean_end, true});
  report_system_registers(tag);

  tag_for(tag, "cycle", n, ".disable");
  seeded_call(tag, routine(caches_disable), run);
  report_system_registers(tag);
}

void copy_routines(u32 to) {
  const volatile u32 *from = reinterpret_cast<const volatile u32 *>(__cache_code_start);
  volatile u32 *dest = reinterpret_cast<volatile u32 *>(to);
  u32 words = (u32(__cache_code_end) - u32(__cache_code_start)) / 4;
  for (u32 i = 0; i < words; ++i) dest[i] = from[i];
  machine.code_base = to;
  report("copy", "base", to);
}

void run_word(const Word &w, int &cycles, int &cleans) {
  char tag[24];
  if (same(w.name, "vmsa")) {
    machine.vmsa = true;
  } else if (same(w.name, "ttbcr") && w.values == 1) {
    machine.ttbcr = true;
    machine.ttbcr_seed = w.value[0];
  } else if (same(w.name, "pmsa")) {
    machine.pmsa = true;
  } else if (same(w.name, "clearben")) {
    write_sctlr(read_sctlr() & ~u32(SCTLR_CP15BEN));
    report("clearben", "sctlr", read_sctlr());
  } else if (same(w.name, "copy") && w.values == 1) {
    copy_routines(w.value[0]);
  } else if (same(w.name, "pending") && w.values == 3) {
    tag_for(tag, "pending", cleans++, "");
    seeded_call(tag, routine(caches_clean_range), w.value[2] | 1, {w.value[0], w.value[1], true});
    report(tag, "sctlr", read_sctlr());
  } else if (same(w.name, "cycle") && w.values == 3) {
    run_cycle(cycles++, w.value[0], w.value[1], w.value[2]);
  } else if (same(w.name, "clean") && w.values == 3) {
    tag_for(tag, "clean", cleans++, "");
    seeded_call(tag, routine(caches_clean_range), w.value[2], {w.value[0], w.value[1], true});
  } else {
    report("unknown", w.name, w.values);
  }
}

}  // namespace

void harness_main(u32 started_before) {
  if (started_before) {
    Text t;
    t.add("restarted=1");
    t.emit();
    for (;;) semihost_call(kSysExit, reinterpret_cast<const void *>(kExitApplication));
  }
  struct {
    char *buffer;
    u32 length;
  } request = {cmdline, sizeof cmdline - 1};
  if (semihost_call(kSysGetCmdline, &request) != 0) request.length = 0;
  cmdline[request.length] = 0;

  report("info", "midr", read_midr());
  report("info", "ctr", read_ctr());
  report("info", "sctlr", read_sctlr());
  report("info", "cpsr", read_cpsr());
  report("info", "code", u32(__cache_code_start));
  report("info", "code_end", u32(__cache_code_end));

  int cycles = 0;
  int cleans = 0;
  const char *p = cmdline;
  Word w;
  next_word(p, w);  // the program name
  while (next_word(p, w)) run_word(w, cycles, cleans);

  Text done;
  done.add("done=1");
  done.emit();
  for (;;) semihost_call(kSysExit, reinterpret_cast<const void *>(kExitApplication));
}
