#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Text helpers shared by everything that turns bytes from other programs or
// files into text and shows text in messages. All text is UTF-8.
namespace text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Checks a text that arrives in pieces as it grows, so that the check of a
// large text overlaps its arrival and each piece is read while it is fresh
// in the cache. A character may be split between two pieces.
class Utf8Check {
 public:
  // Takes the text received so far: the text given to the previous call
  // with bytes appended. Checks what has become complete.
  void update(std::string_view text_so_far);

  // True when `whole`, the complete text (what the last update saw, with
  // nothing or more appended), is well-formed UTF-8, exactly as
  // is_valid_utf8(whole).
  bool finish(std::string_view whole);

 private:
  std::size_t checked_ = 0;  // [0, checked_) is well-formed, when valid_
  bool valid_ = true;
};

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD. Never fails; valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `s` without Unicode white space at either end. `s` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);

// The debug form of a text: in double quotes; '"' and '\' preceded by '\';
// tab, CR, LF and NUL as \t, \r, \n and \0; every other control character
// as \u{hex}. Invalid UTF-8 in `s` is shown as U+FFFD.
std::string debug_quoted(std::string_view s);

// The debug form of a list of texts: "[" then each element's debug form,
// separated by ", ", then "]".
std::string debug_list(std::span<const std::string> items);

// The debug form of raw bytes that may not be UTF-8: as debug_quoted, but
// each byte of an invalid sequence is written as \xHH.
std::string debug_bytes(std::string_view bytes);

// Appends the UTF-8 encoding of `c` to `out`. A surrogate code point
// (U+D800 to U+DFFF) gets the three-byte form that UTF-8 forbids.
void append_utf8(std::string& out, char32_t c);

// What utf16_to_utf8 does with a UTF-16 unit of a surrogate pair that has
// no partner (a system's names and variables may hold one).
enum class UnpairedSurrogate {
  kFail,     // the conversion fails
  kReplace,  // U+FFFD stands for it
  kKeep,     // its three-byte form, which utf8_to_utf16 turns back into it
};

// UTF-16 to UTF-8, each unpaired surrogate as `unpaired` says; none only
// for kFail and a text that holds one.
std::optional<std::string> utf16_to_utf8(std::u16string_view text,
                                         UnpairedSurrogate unpaired);

// UTF-8 to UTF-16; none when `text` is not UTF-8, with one exception: a
// surrogate code point in its three-byte form gives that UTF-16 unit, so
// that what utf16_to_utf8 kept comes back as it was.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace text
