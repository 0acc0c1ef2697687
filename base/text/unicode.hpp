// UTF-8 decoding, case folding, character classes, trimming and cuts that keep whole characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character: its code point and the bytes it took. Invalid input decodes as U+FFFD of one byte, so a
// scan always moves forward.
struct Rune {
  char32_t code = 0;
  size_t size = 0;
};

// The character at the start of s (size 0 only when s is empty). Surrogates, overlong forms and code points past
// U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);
// The character that ends s.
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t code);
bool IsValidUtf8(std::string_view s);
// s with every byte that is not part of a valid character replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// s without its invalid bytes and without the characters for which drop is true: for cleaning names and labels that
// come from outside.
std::string DropRunes(std::string_view s, bool (*drop)(char32_t));
// The number of characters (code points) in s, invalid bytes counting one each.
size_t RuneCount(std::string_view s);

// Unicode simple case folding of one character: the form under which characters that differ only in case are equal.
char32_t FoldRune(char32_t c);
// s folded character by character.
std::string Fold(std::string_view s);
// True when a and b are equal under simple case folding ("Ёлка" and "ёЛКА").
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Character classes, as the Unicode categories define them.
bool IsSpace(char32_t c);    // white space: ASCII tab to carriage return, space, U+0085 and the Z categories
bool IsLetter(char32_t c);   // L
bool IsDigit(char32_t c);    // Nd
bool IsControl(char32_t c);  // U+0000..U+001F and U+007F..U+009F
bool IsFormat(char32_t c);   // Cf: zero-width and bidirectional controls, among others
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Other spaces, format characters,
// controls, private use and unassigned code points are not.
bool IsPrint(char32_t c);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not split a character.
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The prefix of s holding at most max_runes characters.
std::string_view CutRunes(std::string_view s, size_t max_runes);

}  // namespace text
