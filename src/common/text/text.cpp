/*
 * Checks, converts, trims and quotes text held as UTF-8 or UTF-16. The validity check, the lossy
 * decoder, the trimming and the quoting share one strict reader, which gives either a code point
 * and its length or the length of a bad run to skip, so they agree on what is invalid. Conversion
 * to UTF-16 decodes for itself and is looser: it accepts encoded surrogates. The incremental check
 * remembers its verdict and how many bytes it has passed, so it must be given the same text
 * growing from its start, and the final call covers the tail still held back.
 */
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads one UTF-8 sequence at `s[i]`. On success stores the code point and
// returns its length; on failure returns 0 and stores in `invalid_len` the
// length of the maximal invalid subpart (at least 1).
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp,
                      std::size_t& invalid_len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // These bounds apply to the first continuation byte alone. Narrowing them refuses overlong forms
  // (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    invalid_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends inside a sequence makes the bytes present one invalid run: E2 82 at the end
    // gives 2.
    if (i + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t first_lo = k == 1 ? lo : 0x80;
    const std::uint8_t first_hi = k == 1 ? hi : 0xBF;
    if (b < first_lo || b > first_hi) {
      // The offending byte stays out of the run, since it may begin a character: in E2 82 41 the
      // run is 2 and 41 is read next as 'A'.
      invalid_len = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

// The backslash is escaped too, so an escape written here can't be confused with the same
// characters in the text.
void append_escaped_char(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (c >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    out += '}';
    return;
  }
  append_utf8(out, c);
}

}  // namespace

// Picks the length from the value and validates nothing: U+20AC gives E2 82 AC, and the surrogate
// D800 gives ED A0 80, which utf16_to_utf8 needs for kKeep although is_valid_utf8 rejects it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text,
                                         UnpairedSurrogate unpaired) {
  auto is_high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto is_low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Only a high unit directly followed by a low one is a pair. In hex, D83D DE00 gives 10000 +
    // (3D << 10) + 200 = 1F600.
    if (is_high(c) && i + 1 < text.size() && is_low(text[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(c) || is_low(c)) {
      if (unpaired == UnpairedSurrogate::kFail) return std::nullopt;
      append_utf8(out, unpaired == UnpairedSurrogate::kKeep
                           ? static_cast<char32_t>(c)
                           : char32_t{0xFFFD});
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// Malformed input gives nullopt, never partial text. Encoded surrogates pass, so what
// utf16_to_utf8 wrote with kKeep comes back as the same units.
std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      wide += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that length. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (cp >> 10));
      wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return wide;
}

bool is_valid_utf8(std::string_view bytes) {
  // The top bit of each of eight bytes; when all are clear the bytes are ASCII, whatever the byte
  // order.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast paths over ASCII: 32 bytes at a time, then eight, then one.
    if (i + 32 <= bytes.size()) {
      std::uint64_t words[4];
      std::memcpy(words, bytes.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t bad;
    const std::size_t n = next_char(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void Utf8Check::update(std::string_view text_so_far) {
  if (!valid_ || text_so_far.size() <= checked_) return;
  // The check stops before the last character when it may still be
  // incomplete: a lead byte among the last four bytes with no more than
  // three continuation bytes after it. Well-formed text splits into
  // well-formed parts at a lead byte, and well-formed parts join into
  // well-formed text, so checking part by part gives the same answer.
  std::size_t cut = text_so_far.size();
  // For 61 C3 A9, p steps from 3 to 2 and finds the lead C3 at 1, so cut becomes 1 and the last
  // character waits, complete or not. When no lead is found, cut stays at the end and stray
  // continuation bytes are judged now.
  std::size_t p = cut;
  while (p > checked_ && cut - p < 3 &&
         (static_cast<std::uint8_t>(text_so_far[p - 1]) & 0xC0) == 0x80) {
    --p;
  }
  if (p > checked_ && static_cast<std::uint8_t>(text_so_far[p - 1]) >= 0xC0) {
    cut = p - 1;
  }
  valid_ = is_valid_utf8(text_so_far.substr(checked_, cut - checked_));
  checked_ = cut;
}

// Nothing can follow any more, so an incomplete last character is invalid here. The min keeps
// substr from throwing when `whole` is shorter than what was checked.
bool Utf8Check::finish(std::string_view whole) {
  return valid_ &&
         is_valid_utf8(whole.substr(std::min(checked_, whole.size())));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes even for a single bad one, so the result can outgrow the
  // input.
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t bad = 0;
    const std::size_t n = next_char(bytes, i, cp, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// U+200B and U+FEFF are not in the set, so trimming keeps a leading byte order mark.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into `s` and is valid only as long as those bytes are. Invalid bytes stop
// the trimming at either end and are kept.
std::string_view trim_unicode_whitespace(std::string_view s) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = next_char(s, begin, cp, bad);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    begin += n;
  }
  // Trailing: step back to the start of each character.
  std::size_t end = s.size();
  while (end > begin) {
    // A character has at most three continuation bytes, hence the limit of four: for E3 80 80
    // (U+3000) start moves back two bytes to E3.
    std::size_t start = end - 1;
    while (start > begin &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp;
    std::size_t bad;
    const std::size_t n = next_char(s, start, cp, bad);
    // The sequence must fill start to end exactly. The length is tested first because cp may be
    // unset when n is 0.
    if (n != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Each invalid run becomes one U+FFFD, so the original bytes can't be recovered from the result;
// debug_bytes keeps them.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad = 0;
    const std::size_t n = next_char(s, i, cp, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      append_escaped_char(out, cp);
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k != 0) out += ", ";
    out += debug_quoted(items[k]);
  }
  out += ']';
  return out;
}

// Differs from debug_quoted in writing out the bytes of an invalid run. The surrogate form ED A0
// 80 is read as three runs of one byte and gives \xED\xA0\x80.
std::string debug_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t bad = 0;
    const std::size_t n = next_char(bytes, i, cp, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        const auto b = static_cast<std::uint8_t>(bytes[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += bad;
    } else {
      append_escaped_char(out, cp);
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace text
