#pragma once
// Guards for TOML and JSON texts that come from outside (files a user edits,
// repositories, package archives, the bind service's requests) before they reach their
// parser: the parsers and the trees they build recurse once per level of nesting, so a
// text of a few hundred kilobytes nested tens of thousands of levels deep would overflow
// the stack. The scans here are iterative and look at each byte about once. The readers
// in outside_text.h put every such text through them.
#include <cstddef>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"

namespace quil_base::base {

// Deeper nesting than any configuration or request of the system uses.
inline constexpr size_t kMaxTextNesting = 64;

// How deep the text nests, counted up to `limit` + 1 (a deeper text stops the scan):
// for JSON the arrays and objects inside one another; for TOML every table, array,
// inline table and key segment on the way to a value ("a.b.c = 1" is three levels,
// "[a.b]" two, "x = [[1]]" three). A table header may lead through arrays of tables,
// each an array and its last table: a segment counts two levels once a [[header]] of
// that many segments has been seen ("[[a]] [[a.b]]" is four levels). Strings and
// comments are skipped. The count is never below the depth of the tree the parser
// builds; for a malformed text it is a bound, and its parser reports what is wrong.
size_t json_nesting(std::string_view text, size_t limit = kMaxTextNesting);
size_t toml_nesting(std::string_view text, size_t limit = kMaxTextNesting);

// Success, or InvalidFormat "{what} nests deeper than {limit} levels, refused" for a
// text deeper than `limit`. `what` names the text ("device-config.toml").
quil_base::Result<void> check_json_nesting(std::string_view text, std::string_view what,
                                           size_t limit = kMaxTextNesting);
quil_base::Result<void> check_toml_nesting(std::string_view text, std::string_view what,
                                           size_t limit = kMaxTextNesting);

// The start of a text for a log line: the whole text when it has at most `max` bytes,
// else its first `max` bytes (cut on a UTF-8 character boundary) followed by
// "... (N bytes)".
std::string text_excerpt(std::string_view text, size_t max = 200);

}  // namespace quil_base::base
