#include "core/jobs/failure_detail.h"

#include <algorithm>
#include <initializer_list>

#include "core/jobs/output_lines.h"
#include "core/net/base64.h"
#include "core/policy/ascii_text.h"
#include "core/policy/unicode_text.h"

namespace zarnel {

namespace {

constexpr std::string_view kHidden = "***";
constexpr std::string_view kErrorPrefix = "ERROR:";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Escape sequences dropped whole (a colour code would otherwise leave
// "[0;31m" behind), other control characters made spaces, so no two
// pieces of a secret split by one come together.
std::string withoutControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = pos;
    char32_t c;
    decodeUTF8(line, &pos, &c);  // valid UTF-8 by now
    if (c == 0x1B && pos < line.size() && line[pos] == '[') {
      // CSI: parameters and intermediates up to one final byte.
      ++pos;
      while (pos < line.size() && !(line[pos] >= 0x40 && line[pos] <= 0x7E)) ++pos;
      if (pos < line.size()) ++pos;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
    } else {
      out.append(line.substr(start, pos - start));
    }
  }
  return out;
}

// Replaces text[from, to) by kHidden; returns the index after it.
size_t hide(std::string& text, size_t from, size_t to) {
  text.replace(from, to - from, kHidden);
  return from + kHidden.size();
}

bool endsAuthority(char c) {
  return isBlank(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

void hideUserInformation(std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const size_t at = std::string_view(text).substr(start, end - start).rfind('@');
    pos = at == std::string::npos || at == 0 ? end : hide(text, start, start + at);
  }
}

bool endsValue(char c) {
  return c == '"' || c == '\'' || c == ',' || c == ';' || c == '}' || c == ')' || c == '>';
}

// "Authorization: Basic ...", "'Proxy-Authorization': '...'" and the like:
// the value, whatever its scheme, up to a quote or a separator.
void hideAuthorization(std::string& text) {
  const std::string lowered = asciiLowercase(text);
  std::vector<std::pair<size_t, size_t>> values;
  size_t pos = 0;
  while ((pos = lowered.find("authorization", pos)) != std::string::npos) {
    size_t i = pos + std::string_view("authorization").size();
    pos = i;
    while (i < text.size() && (text[i] == '"' || text[i] == '\'' || isBlank(text[i]))) ++i;
    if (i == text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    while (i < text.size() && (text[i] == '"' || text[i] == '\'' || isBlank(text[i]))) ++i;
    size_t end = i;
    while (end < text.size() && !endsValue(text[end])) ++end;
    if (end > i) values.emplace_back(i, end);
    pos = end;
  }
  // From the back, so the earlier positions stay true.
  for (auto it = values.rbegin(); it != values.rend(); ++it) hide(text, it->first, it->second);
}

bool isSecretParameter(std::string_view name) {
  for (std::string_view secret :
       {"password", "passwd", "pwd", "pass", "token", "access_token", "refresh_token", "id_token",
        "auth", "key", "api_key", "apikey", "secret", "client_secret"}) {
    if (equalsIgnoringASCIICase(name, secret)) return true;
  }
  return false;
}

bool endsParameter(char c) { return c == '&' || c == '#' || endsAuthority(c) || endsValue(c); }

void hideSecretParameters(std::string& text) {
  size_t pos = 0;
  while ((pos = text.find_first_of("?&", pos)) != std::string::npos) {
    const size_t name = pos + 1;
    size_t equals = name;
    while (equals < text.size() && text[equals] != '=' && !endsParameter(text[equals])) ++equals;
    pos = equals;
    if (equals == text.size() || text[equals] != '=') continue;
    if (!isSecretParameter(std::string_view(text).substr(name, equals - name))) continue;
    size_t end = equals + 1;
    while (end < text.size() && !endsParameter(text[end])) ++end;
    pos = end > equals + 1 ? hide(text, equals + 1, end) : end;
  }
}

// Lower-casing keeps every byte's place, so a match in the lower-cased
// copy is one in text.
std::string withoutSecret(const std::string& text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string lowered = asciiLowercase(text);
  const std::string needle = asciiLowercase(secret);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = lowered.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from).append(kHidden);
  }
  out.append(text, from);
  return out;
}

}  // namespace

bool isToolErrorLine(std::string_view line) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  return line.starts_with(kErrorPrefix);
}

std::optional<std::string> failureDetail(std::string_view output,
                                         const std::vector<std::string>& secrets) {
  const std::string valid = replaceInvalidUTF8(output);
  std::optional<std::string> chosen;
  for (std::string_view line : splitNonEmptyLines(valid)) {
    std::string cleaned = withoutControls(line);
    const std::string_view trimmed = trimUnicodeWhitespace(cleaned);
    if (trimmed.empty()) continue;
    const bool error = isToolErrorLine(trimmed);
    if (error || !chosen || !isToolErrorLine(*chosen)) chosen = std::string(trimmed);
  }
  if (!chosen) return std::nullopt;
  std::string text = std::move(*chosen);
  hideUserInformation(text);
  hideAuthorization(text);
  hideSecretParameters(text);
  for (const std::string& secret : secrets) text = withoutSecret(text, secret);
  return truncateCharacters(text, kFailureDetailLimit, "…");
}

std::vector<std::string> addressSecrets(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userInformation = authority.substr(0, at);
  const size_t colon = userInformation.find(':');
  if (colon == std::string_view::npos || colon + 1 == userInformation.size()) return {};
  return {std::string(userInformation.substr(colon + 1)),
          encodeBase64(userInformation)};
}

}  // namespace zarnel
