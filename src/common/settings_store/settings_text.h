#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings_store/document.h"

// The settings text as other programs write it: read under the reading
// rules, and written again in the settings layout with every value other
// than the member "sync" unchanged. Kept free of <expected> (see
// sync_settings.h).
namespace settings_store {

// A range of bytes of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What reading a settings text found.
struct ScannedSettings {
  // The text is one JSON object under the reading rules.
  bool usable = false;
  // The value of the top-level member "sync" (the last one, when there are
  // several), when the text is usable and has one.
  std::optional<Span> sync;
};

// Reads `text` under the reading rules of the settings file: strict JSON as
// in RFC 8259 (only space, tab, LF and CR as white space, no comments or
// trailing commas, valid UTF-8 inside strings, nothing but white space
// after the value), at most kMaxNestingDepth levels of arrays and objects,
// the top level an object. Two things other programs write are accepted: a
// leading UTF-8 byte-order mark, and an escape of a lone UTF-16 surrogate
// (\udce9), which no UTF-8 text can hold but which is a JSON string all
// the same.
ScannedSettings scan_settings_text(std::string_view text);

// The value of `text`, one JSON value that stands as the value of a
// top-level member of a settings text (its "sync", say), read by the rules
// of scan_settings_text: the reader that judges the document judges its
// members, so no value is usable to one and not to the other. A name given
// twice in one object keeps the place of its first occurrence and the value
// of its last. Integers that fit a signed or unsigned 64-bit value are held
// exactly, other numbers as doubles (infinite when they are out of a
// double's range); a string that holds a lone surrogate escape, which no
// UTF-8 text holds, is held as a NaN. Both are values like any other in a
// member that the reader of the value ignores, and in a member it reads
// they are no valid text or counter. None when `text` breaks a rule.
std::optional<Document> read_settings_value(std::string_view text);

// The text of the usable settings text `text` (see scan_settings_text) in
// the settings layout, with the value of its first top-level "sync" member
// replaced by `sync` (later ones dropped), or `sync` added as the last
// member. Every other value comes back as read: a number with its own
// text (18446744073709551617, 1.0e5, -0 stay so), a string with the same
// characters, a lone surrogate escape with its own text. The layout's
// escaping applies to the rest of a string: an escaped solidus or non-ASCII
// character is written as the character itself. A name given twice in one
// object keeps the place of its first occurrence and the value of its last.
// With `compact` the same document is written on one line, without white
// space between tokens (see LayoutWriter). Returns none when `text` is not
// usable.
std::optional<std::string> rewrite_settings_text(std::string_view text,
                                                 const Document& sync,
                                                 bool compact = false);

}  // namespace settings_store
