#pragma once
// Where the local stores keep an id's file: two folder levels taken from the end of
// the id's base36 text, with the four reserved device words ("con", "aux", "nul",
// "prn") kept out of folder names. Also the old base36 alphabet ("p" and "q"
// exchanged) of files written by earlier versions, from which both stores migrate.
#include <filesystem>
#include <string>
#include <string_view>

namespace quil_noc::blob {

struct IdPathParts {
  std::string first;   // last 3 characters, "_" added to a reserved word
  std::string second;  // the 3 before them, or 4 when those 3 are a reserved word
  size_t taken = 0;    // characters the two folders took from the end (6 or 7)
};

bool is_reserved_word(std::string_view s);
// `text` must hold at least 7 characters (a 32-byte id's base36 text has 49 or 50).
IdPathParts id_path_parts(std::string_view text);
// first/second/text.
std::filesystem::path object_relative_path(std::string_view text);
// The text under the old alphabet: every "p" written as "q" and every "q" as "p".
std::string old_base36_text(std::string_view text);
// The old scheme's folders: always the last 3 characters and the 3 before them.
std::filesystem::path old_folders(std::string_view old_text);

// True for one plain path component from outside: not empty, not "." or "..", and no
// "/", "\\", ":" or NUL in it.
bool is_plain_component(std::string_view s);

}  // namespace quil_noc::blob
