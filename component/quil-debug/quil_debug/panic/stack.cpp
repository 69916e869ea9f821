/*
 * Captures the calling thread's stack as raw addresses with module bases, and renders such a
 * capture as a frame list, a symbolised trace or a hash. Capturing and the frame list read no
 * debug information; resolve does, through a libdwfl session over the running process. It must
 * therefore run in the process that made the capture, while the same modules are loaded. The frame
 * list and the hash text number frames from the start of the capture, whereas the trace numbers
 * them from the first one it shows.
 */
#include "quil_debug/panic/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "quil_base/crypto/hash.h"
#include "quil_platform/platform.h"

namespace quil_debug::stack {
namespace {

// Deeper stacks lose their outermost frames, as backtrace fills the array from the innermost one.
constexpr int kMaxFrames = 256;

std::string demangle(const char* name) {
  if (!name) return "<unknown>";
  int status = 0;
  // __cxa_demangle allocates with malloc, so the buffer is released with free. A name it rejects,
  // such as the C name main, is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The name of a subprogram or inlined-subroutine entry (following its abstract origin).
std::optional<std::string> die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  // Linkage names come first because they demangle to the qualified name with parameters;
  // DW_AT_name holds just the plain identifier.
  for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, at, &attr))
      if (const char* s = dwarf_formstring(&attr)) return demangle(s);
  }
  if (dwarf_attr_integrate(die, DW_AT_name, &attr))
    if (const char* s = dwarf_formstring(&attr)) return std::string(s);
  return std::nullopt;
}

// Owns the libdwfl handle. The library keeps pointers to callbacks and debuginfo_path, so the
// object must stay in place for the handle's lifetime and cannot be copied.
struct DwflSession {
  Dwfl_Callbacks callbacks{};
  char* debuginfo_path = nullptr;
  Dwfl* dwfl = nullptr;

  DwflSession() {
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return;
    // Lookups need the module report to be completed first. On failure dwfl stays null, and each
    // frame resolves to "<unknown>" without a position.
    if (dwfl_linux_proc_report(dwfl, pid_t(quil_platform::current_pid())) != 0 ||
        dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
  }
  ~DwflSession() {
    if (dwfl) dwfl_end(dwfl);
  }
  DwflSession(const DwflSession&) = delete;
  DwflSession& operator=(const DwflSession&) = delete;
};

// Returns the functions at pc from the innermost inlined one to the real one, so at least one
// entry. If g, at g.h:5, was inlined into f at f.cpp:20, the result is g with g.h:5, then f with
// f.cpp:20.
std::vector<SymbolLine> resolve_one(Dwfl* dwfl, uintptr_t pc) {
  std::vector<SymbolLine> out;
  Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl, Dwarf_Addr(pc)) : nullptr;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::string symbol = "<unknown>";
  if (mod) {
    if (const char* name = dwfl_module_addrname(mod, Dwarf_Addr(pc))) symbol = demangle(name);
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, Dwarf_Addr(pc))) {
      int lineno = 0;
      if (const char* src = dwfl_lineinfo(l, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        file = src;
        line = uint32_t(lineno);
      }
    }
    Dwarf_Addr bias = 0;
    if (Dwarf_Die* cu = dwfl_module_addrdie(mod, Dwarf_Addr(pc), &bias)) {
      Dwarf_Die* scopes = nullptr;
      // DWARF addresses are link-time ones, so the bias is taken off the process address. The
      // scopes come innermost first, which gives the order of the output.
      int n = dwarf_getscopes(cu, Dwarf_Addr(pc) - bias, &scopes);
      Dwarf_Files* files = nullptr;
      size_t nfiles = 0;
      bool have_files = dwarf_getsrcfiles(cu, &files, &nfiles) == 0;
      for (int i = 0; i < n; ++i) {
        Dwarf_Die* s = &scopes[i];
        int tag = dwarf_tag(s);
        if (tag == DW_TAG_inlined_subroutine) {
          out.push_back(SymbolLine{die_function_name(s).value_or("<unknown>"), file, line});
          // The caller's position is where this call was inlined.
          Dwarf_Attribute attr;
          Dwarf_Word v = 0;
          if (have_files && dwarf_formudata(dwarf_attr(s, DW_AT_call_file, &attr), &v) == 0) {
            const char* f = dwarf_filesrc(files, size_t(v), nullptr, nullptr);
            file = f ? std::optional<std::string>(f) : std::nullopt;
          }
          if (dwarf_formudata(dwarf_attr(s, DW_AT_call_line, &attr), &v) == 0) line = uint32_t(v);
        } else if (tag == DW_TAG_subprogram) {
          // The enclosing real function ends the inline chain; it is added after the loop.
          break;
        }
      }
      std::free(scopes);
    }
  }
  // The frame's own function: the symbol table's name, which has the full signature.
  out.push_back(SymbolLine{symbol, file, line});
  return out;
}

std::string hex16(uintptr_t v) { return fmt::format("0x{:016x}", v); }

}  // namespace

__attribute__((noinline)) CapturedStack capture_stack() {
  // An address inside the caller, which noinline keeps meaningful. Finding it in the backtrace
  // gives the number of frames that belong to the capture: if it is at index 1, own_frames is 1.
  void* caller = __builtin_return_address(0);
  void* addrs[kMaxFrames];
  int n = ::backtrace(addrs, kMaxFrames);
  CapturedStack out;
  for (int i = 0; i < n; ++i)
    if (addrs[i] == caller) {
      out.own_frames = size_t(i);
      break;
    }
  out.frames.reserve(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    StackFrame f;
    f.ip = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    struct link_map* map = nullptr;
    // Fails for an address outside the loaded modules; the frame then keeps only its absolute ip.
    if (::dladdr1(addrs[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && info.dli_fbase) {
      // The module's load bias, what its link-time addresses were moved by: the load
      // address of a position-independent module, 0 for an executable linked at a fixed
      // address. ip - bias is then the address that addr2line reads in either kind.
      f.module_base = map ? static_cast<uintptr_t>(map->l_addr) : reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_fname) f.module_path = info.dli_fname;
    }
    out.frames.push_back(std::move(f));
  }
  return out;
}

std::vector<std::vector<SymbolLine>> resolve(const CapturedStack& stack) {
  // One session serves all frames, so the process's modules are reported once.
  DwflSession session;
  std::vector<std::vector<SymbolLine>> out;
  out.reserve(stack.frames.size());
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    uintptr_t pc = stack.frames[i].ip;
    // Past frame 0 the address is where the call returns to; the call itself is before it.
    if (i > 0 && pc > 0) --pc;
    out.push_back(resolve_one(session.dwfl, pc));
  }
  return out;
}

std::string frame_list(const CapturedStack& stack) {
  std::string out;
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    const auto& f = stack.frames[i];
    if (i) out += "\n";
    // Tests that a base is present, not that it is non-zero: a base of 0 still prints both
    // columns. Frame 2 with ip 0x5010 and base 0x5000 gives "2: 0x0000000000000010
    // 0x0000000000005000".
    if (f.module_base) out += fmt::format("{}: {} {}", i, hex16(f.ip - *f.module_base), hex16(*f.module_base));
    else out += fmt::format("{}: {}", i, hex16(f.ip));
  }
  return out;
}

std::string symbolised_trace(const CapturedStack& stack, size_t first) {
  // All frames are resolved, even those before first, because resolve adjusts addresses by their
  // index in the full capture.
  auto symbols = resolve(stack);
  std::string out;
  // With first = 1, captured frame 1 is printed as number 0; a first past the end gives an empty
  // text.
  for (size_t i = first, shown = 0; i < symbols.size(); ++i, ++shown) {
    bool head = true;
    for (const auto& s : symbols[i]) {
      // Only the first function of a frame carries the number; the functions it was inlined into
      // follow without one.
      out += head ? fmt::format("{:>4}: {}\n", shown, s.function) : fmt::format("      {}\n", s.function);
      head = false;
      if (s.file) out += fmt::format("             at {}:{}\n", *s.file, s.line.value_or(0));
    }
  }
  return out;
}

std::string hash_text(const CapturedStack& stack) {
  std::string out;
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    const auto& f = stack.frames[i];
    if (i) out += "\n";
    // Leaves the load base out, so the same code loaded elsewhere hashes alike: index 2, ip 0x5010
    // and base 0x5000 give "2:16". A frame without a module uses its absolute address.
    if (f.module_base) out += fmt::format("{}:{}", i, int64_t(f.ip - *f.module_base));
    else out += fmt::format("{}:0x{:x}", i, f.ip);
  }
  return out;
}

std::string stack_hash(const CapturedStack& stack) {
  // A change to the layout of hash_text changes the hashes, and with them the panic file names.
  return quil_base::crypto::hash_data(hash_text(stack)).to_string().substr(0, 32);
}

}  // namespace quil_debug::stack
