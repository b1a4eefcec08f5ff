/*
 * Works on UTF-8 text one code point at a time. Each loop over text advances through decodeUTF8,
 * and the character classes and case mappings come from sorted range tables searched by findRange.
 * The tables are included after the structs they are made of. No function keeps state between
 * calls.
 */
#include "core/policy/unicode_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zarnel {

namespace {

// Every stride-th code point counted from first, up to last, is shifted by delta. With stride 2,
// first and first + 2 are mapped while first + 1 stays as it is.
struct LowerRange {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

// A mapping to as many as three code points, of which the first count are used.
struct LowerSpecial {
  char32_t from;
  char32_t to[3];
  int count;
};

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "core/policy/unicode_tables.inc"

// Binary search, so a table must be in ascending order and its ranges must not overlap.
template <typename Range, std::size_t N>
const Range* findRange(const Range (&table)[N], char32_t c) {
  // The last range whose first code point is not above c.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // Here c lies below the first range, and stepping back would leave the table.
  if (it == std::begin(table)) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

// Writes one to four bytes without checking c, so callers must pass a valid code point. U+00E9
// becomes C3 A9.
void appendUTF8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text without the code points at either end for which isTrimmed holds.
template <typename Predicate>
std::string_view trimCodePoints(std::string_view text, Predicate isTrimmed) {
  // These start values mean that nothing is kept yet; if they survive the loop, begin < end fails
  // and the result is empty. For " a b " the loop ends with begin 1 and end 4, so the inner blank
  // stays. A byte that does not decode counts as text to keep.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (decodeUTF8(text, &pos, &c) && isTrimmed(c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

// Needs *pos below text.size(). On failure *pos has moved by exactly one byte and *out is
// untouched, so a caller's loop still makes progress and tries the next byte as a new lead.
bool decodeUTF8(std::string_view text, std::size_t* pos, char32_t* out) {
  const std::size_t start = *pos;
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  *pos = start + 1;
  if (lead < 0x80) {
    *out = lead;
    return true;
  }
  int length;
  char32_t c;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // Checked before the continuation bytes are read, as a sequence may be cut off by the end of the
  // text.
  if (text.size() - start < static_cast<std::size_t>(length)) return false;
  for (int i = 1; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[start + i]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the minimum of 0x80 for two bytes.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *pos = start + length;
  *out = c;
  return true;
}

// Bytes that do not decode are copied unchanged. The result can differ in length from the input,
// so offsets into one do not fit the other.
std::string unicodeLowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (!decodeUTF8(text, &pos, &c)) {
      out.push_back(text[start]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    // Special mappings are looked up first and win over a range that also holds c.
    const LowerSpecial* special = nullptr;
    for (const LowerSpecial& s : kLowerSpecials) {
      if (s.from == c) special = &s;
    }
    if (special) {
      for (int i = 0; i < special->count; ++i) appendUTF8(special->to[i], &out);
      continue;
    }
    const LowerRange* r = findRange(kLowerRanges, c);
    // The remainder test skips code points that lie between the strides; delta may be negative,
    // hence the signed sum.
    if (r && (c - r->first) % r->stride == 0) c = static_cast<char32_t>(static_cast<int>(c) + r->delta);
    appendUTF8(c, &out);
  }
  return out;
}

std::string_view trimUnicodeWhitespace(std::string_view text) {
  return trimCodePoints(text, [](char32_t c) { return findRange(kSpaceRanges, c) != nullptr; });
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimCodePoints(text, [](char32_t c) { return findRange(kBlankRanges, c) != nullptr; });
}

bool isValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  char32_t c;
  while (pos < text.size()) {
    if (!decodeUTF8(text, &pos, &c)) return false;
  }
  return true;
}

namespace {

// Byte offset after the first n characters of text (its size when shorter),
// and the number of characters counted.
std::pair<std::size_t, std::size_t> advanceCharacters(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  std::size_t count = 0;
  char32_t c;
  while (pos < text.size() && count < n) {
    // The result is ignored on purpose: a byte that fails to decode still moves pos and counts as
    // one character.
    decodeUTF8(text, &pos, &c);
    ++count;
  }
  return {pos, count};
}

}  // namespace

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (decodeUTF8(text, &pos, &c)) {
      out.append(text.substr(start, pos - start));
    } else {
      // U+FFFD in UTF-8, once for each byte that fails: a cut-off E2 82 gives two of them.
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

std::string truncateCharacters(std::string_view text, std::size_t limit, std::string_view ellipsis) {
  // Counting stops at limit + 1 characters, enough to know that the text is too long without
  // reading all of it.
  if (advanceCharacters(text, limit + 1).second <= limit) return std::string(text);
  // Capped at limit so that the subtraction below cannot wrap. With limit 5 and a one-character
  // ellipsis, "abcdefg" keeps "abcd" and then gets the ellipsis.
  const std::size_t ellipsisLength = advanceCharacters(ellipsis, limit).second;
  std::string out(text.substr(0, advanceCharacters(text, limit - ellipsisLength).first));
  out += ellipsis;
  return out;
}

bool isUnicodeNumber(char32_t c) { return findRange(kNumberRanges, c) != nullptr; }

}  // namespace zarnel
