#pragma once
// The text that console_writer writes, shared with the tests that check it.

namespace console_text {

// Characters of two and of three bytes in UTF-8, each of which a console
// that took the bytes in its code page (437, 850) would show garbled:
// "héllo wörld 中文 ✓".
inline constexpr const char* kText =
    "h\xC3\xA9llo w\xC3\xB6rld \xE4\xB8\xAD\xE6\x96\x87 \xE2\x9C\x93";

}  // namespace console_text
