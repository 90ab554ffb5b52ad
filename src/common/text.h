// Text helpers for the program's messages: %q quoting, hex, trimming.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// The text in double quotes with ", \ and control characters escaped
// (\n, \t, \r, \a, \b, \f, \v, \xNN for other bytes below 0x20, 0x7f and
// invalid UTF-8, \uNNNN for the C1 controls, U+2028 and U+2029).
std::string Quote(std::string_view text);

// Decodes the UTF-8 sequence that starts at text[i] into r; returns its
// length, or 0 when it is not valid UTF-8 (overlong forms and surrogates
// included). i must be inside text.
size_t DecodeRune(std::string_view text, size_t i, char32_t& r);

// True when all of text is valid UTF-8.
bool ValidUTF8(std::string_view text);

// Lower-case hexadecimal, high nibble first.
std::string Hex(std::span<const std::uint8_t> bytes);

// Leading and trailing ASCII and Unicode white space removed.
std::string_view TrimSpace(std::string_view text);

// Replaces every occurrence of needle (when not empty) with replacement.
std::string ReplaceAll(std::string_view text, std::string_view needle, std::string_view replacement);

// Every non-empty secret in text replaced by "[redacted]", in the order given:
// for texts shown or logged that may quote what the user typed.
std::string Redact(std::string_view text, std::span<const std::string> secrets);

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether text matches a pattern of "*" (any run of characters) and "?"
// (any one character), as OpenSSH's host patterns and glob(3) use them.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// Joins host and port as "host:port", the host in brackets when it has a colon.
std::string JoinHostPort(std::string_view host, long long port);

}  // namespace common
