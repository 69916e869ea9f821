#pragma once
// Stack capture and symbol resolution for panic records: instruction addresses with
// their module bases (glibc backtrace and dladdr), function names and source lines
// from the modules' DWARF data (libdw), inlined calls included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quil_debug::stack {

struct StackFrame {
  uintptr_t ip = 0;  // the instruction address (a return address past frame 0)
  std::optional<uintptr_t> module_base;  // the module's load bias (0: linked at a fixed address)
  std::string module_path;
};

struct CapturedStack {
  // Innermost first, starting with the capture's own frames.
  std::vector<StackFrame> frames;
  // How many leading frames belong to the capture itself (capture_stack, and whatever
  // the runtime puts below it, such as a sanitizer's interceptor); the next frame is
  // capture_stack's caller.
  size_t own_frames = 0;
};

// The calling thread's stack, innermost first, including the capture's own frames.
CapturedStack capture_stack();

// One function of a frame: the frame's function, or a call inlined into it.
struct SymbolLine {
  std::string function;  // "<unknown>" when no symbol covers the address
  std::optional<std::string> file;
  std::optional<uint32_t> line;
};

// The functions at each frame, innermost inlined call first and the frame's own
// function last. Return addresses are looked up one byte back, inside the call.
std::vector<std::vector<SymbolLine>> resolve(const CapturedStack& stack);

// "i: 0x<offset> 0x<base>" per frame (16 hex digits each), or "i: 0x<ip>" when the
// module is unknown; joined by line feeds.
std::string frame_list(const CapturedStack& stack);

// The symbolised trace from frame `first` on (pass own_frames to leave out the capture):
//    0: function
//              at file:line
//       inlined caller
// one line per function, each ending with a line feed.
std::string symbolised_trace(const CapturedStack& stack, size_t first);

// The text the stack hash is taken of: "i:<offset>" (signed decimal) per frame, or
// "i:0x<ip>" (lower-case hex) when the module is unknown; joined by line feeds.
std::string hash_text(const CapturedStack& stack);
// The first 32 hex digits of the SHA-256 of hash_text: the same for one panic site on
// one build in every run, wherever the modules were loaded.
std::string stack_hash(const CapturedStack& stack);

}  // namespace quil_debug::stack
