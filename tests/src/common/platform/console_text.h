#pragma once
// The text that console_writer writes, shared with the tests that check it.

namespace console_text {

// Characters of two, three and three bytes in UTF-8, none of them in the
// consoles' usual code pages 437 and 850 all at once: "héllo wörld 中文 ✓".
inline constexpr const char* kText =
    "h\xC3\xA9llo w\xC3\xB6rld \xE4\xB8\xAD\xE6\x96\x87 \xE2\x9C\x93";

}  // namespace console_text
