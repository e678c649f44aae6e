// The INI dialect: parsing, interpolation, writing and the atomic file replacement.
#include "settings/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fd_io.h"

namespace halvane {
namespace {

// The section whose keys the others fall back to. It is held in defaults_, apart from sections_,
// so sections() does not list it and find_section does not find it.
constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr int kMaxInterpolationDepth = 10;
// References can fan out (ten references to a key with ten references, ten levels deep): a
// few hundred bytes would expand to gigabytes. An expansion that outgrows this is refused.
constexpr std::size_t kMaxInterpolatedSize = std::size_t{1} << 20;

// The characters that the dialect treats as blanks around keys, values and lines.
bool is_blank(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case '\x1c':
    case '\x1d':
    case '\x1e':
    case '\x1f':
      return true;
    default:
      return false;
  }
}

// The result is a view into the same text, so it must not outlive it.
std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view rstrip(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A quoted rendering of a name or line for error messages: single quotes (double quotes when
// the text holds a single quote and no double quote), control characters escaped.
std::string quote_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote gets single quotes, and the single quotes inside it are
  // escaped with a backslash.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating null.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// "While reading from 'tones.cfg' [line  7]: "
std::string where(const std::string& source, std::size_t lineno) {
  char num[32];
  std::snprintf(num, sizeof num, "%2zu", lineno);
  return "While reading from " + quote_text(source) + " [line " + num + "]: ";
}

// Splits text into lines at "\n", "\r\n" and "\r"; the terminators are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // "\r\n" counts as one break; without this step it would yield an extra empty line and shift
      // the line numbers in error messages.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text that ends with a terminator gets no extra empty line: "a\n" gives one line, and so does
  // "a".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A linear search, as entries keep their order in a plain list. The pointer is good only until the
// entries change.
const std::string* find_entry(const IniDocument::Entries& entries, const std::string& key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Checks the interpolation syntax of a value about to be stored: after removing every "%%"
// and every "%(name)s", no '%' may remain. Returns the position of the offending '%' in the
// reduced text, or npos.
std::size_t lone_percent(std::string_view value) {
  // The doubled signs go first, so "%%(x)s" leaves "(x)s" and passes. In "a%%b%c" the first pass
  // leaves "ab%c", and the result is position 2, not the 4 of the original text.
  std::string reduced;
  reduced.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, 2, "%%") == 0) {
      i += 2;
    } else {
      reduced += value[i];
      ++i;
    }
  }
  std::string rest;
  rest.reserve(reduced.size());
  for (std::size_t i = 0; i < reduced.size();) {
    if (reduced.compare(i, 2, "%(") == 0) {
      const std::size_t close = reduced.find(')', i + 2);
      // A reference needs a name of at least one character and an 's' right after the bracket;
      // "%()s" stays in the text and its '%' is reported.
      if (close != std::string::npos && close > i + 2 && close + 1 < reduced.size() &&
          reduced[close + 1] == 's') {
        i = close + 2;
        continue;
      }
    }
    rest += reduced[i];
    ++i;
  }
  return rest.find('%');
}

// Keys and section names that would not read back as themselves once written.
void check_key(const std::string& key) {
  // Parsing would cut such a key at '=' or ':', strip its outer blanks, or take its line for a
  // header or a comment. The empty test comes first because front() needs a character.
  const bool bad = key.empty() || strip(key).size() != key.size() ||
                   key.find_first_of("=:\r\n") != std::string::npos || key.front() == '[' ||
                   key.front() == '#' || key.front() == ';';
  if (bad) throw IniError("Invalid key name: " + quote_text(key));
}

void check_section_name(const std::string& section) {
  if (section.empty() || section.find_first_of("\r\n") != std::string::npos) {
    throw IniError("Invalid section name: " + quote_text(section));
  }
}

}  // namespace

std::string ini_lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, so the result does not depend on the locale and the bytes of
    // UTF-8 characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string_view without_utf8_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

std::vector<std::string> repeated_headers(const std::string& text) {
  std::vector<std::string> order;
  std::vector<int> counts;
  std::unordered_map<std::string, std::size_t> place;  // header -> index in order
  for (const std::string_view line : split_lines(without_utf8_bom(text))) {
    // Whole stripped lines are compared, so "[a]" and "[a] x" count as different headers. The
    // result lists each repeated header once, in order of first appearance.
    const std::string_view header = strip(line);
    if (header.empty() || header.front() != '[') continue;
    const auto [it, added] = place.emplace(std::string(header), order.size());
    if (added) {
      order.emplace_back(header);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  std::vector<std::string> repeated;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (counts[i] > 1) repeated.push_back(order[i]);
  }
  return repeated;
}

// Each line is tested in a fixed order: blank or comment, continuation, section header, key. A
// continuation is recognised before headers and keys, so an indented "[x]" or "b = 2" below a key
// belongs to that key's value. Repeated sections and repeated keys are errors, not merges.
IniDocument IniDocument::parse(const std::string& text, const std::string& source) {
  // Values are collected line by line and joined at the end, so blank lines inside a value
  // survive only when a later continuation line follows them.
  struct RawSection {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  };
  RawSection defaults{std::string(kDefaultSection), {}};
  std::vector<RawSection> sections;
  RawSection* current = nullptr;
  std::ptrdiff_t option = -1;  // index of the key whose value may continue, or -1
  std::size_t indent_level = 0;
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_keys;

  std::size_t lineno = 0;
  for (const std::string_view line : split_lines(without_utf8_bom(text))) {
    ++lineno;
    const std::string_view stripped = strip(line);
    // Only whole lines are comments: in "a = 1 # x" the value is "1 # x".
    const bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
    if (stripped.empty() || comment) {
      // A blank line may belong to a value (kept if a continuation follows); a comment line
      // is skipped without ending the value.
      if (!comment && current != nullptr && option >= 0) {
        current->entries[static_cast<std::size_t>(option)].second.emplace_back();
      }
      continue;
    }
    // Counts blank characters, so a tab weighs the same as one space.
    const std::size_t indent = static_cast<std::size_t>(
        std::find_if_not(line.begin(), line.end(), is_blank) - line.begin());
    // The comparison is with the line of the last header or key, not with the previous
    // continuation. After a header option is -1, so an indented first key is still read as a key.
    if (current != nullptr && option >= 0 && indent > indent_level) {
      current->entries[static_cast<std::size_t>(option)].second.emplace_back(stripped);
      continue;
    }
    indent_level = indent;

    // Section header: '[' at the start and the last ']' at least two characters later.
    const std::size_t close =
        stripped.front() == '[' ? stripped.rfind(']') : std::string_view::npos;
    // "[a]" has its bracket at 2 and gives the name "a"; "[]" has it at 1 and goes on to the key
    // test. As the last bracket counts, "[a]b]" names the section "a]b".
    if (close != std::string_view::npos && close >= 2) {
      std::string name(stripped.substr(1, close - 1));
      if (name == kDefaultSection) {
        // DEFAULT may appear several times and its keys gather in one place; a key repeated among
        // them is still refused below.
        current = &defaults;
      } else {
        if (seen_sections.count(name) != 0) {
          throw IniError(where(source, lineno) + "section " + quote_text(name) + " already exists");
        }
        seen_sections.insert(name);
        sections.push_back(RawSection{std::move(name), {}});
        // Adding a section can move the others in memory, so the pointer is taken anew after each
        // push_back.
        current = &sections.back();
      }
      option = -1;
      continue;
    }
    if (current == nullptr) {
      // The line itself is not quoted: it may hold a secret.
      throw IniError(where(source, lineno) + "key line before any section header");
    }
    const std::size_t delim = stripped.find_first_of("=:");
    const std::string_view key_text =
        delim == std::string_view::npos ? std::string_view{} : rstrip(stripped.substr(0, delim));
    // Catches both a line without a delimiter and one such as "= 5" with nothing before it.
    if (key_text.empty()) {
      throw IniError(where(source, lineno) + "line is neither a section header nor a key");
    }
    std::string key = ini_lower(std::string(key_text));
    // The key is already in lower case, so "Tone" and "tone" in one section collide.
    if (!seen_keys.emplace(current->name, key).second) {
      throw IniError(where(source, lineno) + "key " + quote_text(key) + " in section " +
                     quote_text(current->name) + " already exists");
    }
    current->entries.emplace_back(
        std::move(key), std::vector<std::string>{std::string(strip(stripped.substr(delim + 1)))});
    option = static_cast<std::ptrdiff_t>(current->entries.size()) - 1;
  }

  auto join = [](const std::vector<std::pair<std::string, std::vector<std::string>>>& raw) {
    Entries out;
    out.reserve(raw.size());
    for (const auto& [key, lines] : raw) {
      std::string value;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) value += '\n';
        value += lines[i];
      }
      // Drops blank lines collected after the last real one: the lines "a", "", "b", "" become
      // "a\n\nb".
      value.erase(rstrip(value).size());
      out.emplace_back(key, std::move(value));
    }
    return out;
  };
  IniDocument doc;
  doc.defaults_ = join(defaults.entries);
  doc.sections_.reserve(sections.size());
  for (const RawSection& s : sections) doc.sections_.emplace_back(s.name, join(s.entries));
  // find_section looks only in the index, so it has to be built before the document is used.
  doc.rebuild_index();
  return doc;
}

IniDocument IniDocument::read_file(const std::string& path, bool missing_ok) {
  auto fail = [&](int err) {
    return IniError("Cannot read " + quote_text(path) + ": " +
                    std::generic_category().message(err));
  };
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    // Only a file that does not exist counts as missing and gives an empty document; other
    // failures, such as denied access, throw even with missing_ok.
    if (missing_ok && err == ENOENT) return IniDocument{};
    throw fail(err);
  }
  // Closes the descriptor on every way out, including the throw in the read loop.
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } guard{fd};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(guard.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse(text, path);
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.first);
  return names;
}

// The pointer leads into sections_, so adding or removing a section can make it invalid.
const IniDocument::Entries* IniDocument::find_section(const std::string& section) const {
  const auto it = index_.find(section);
  return it == index_.end() ? nullptr : &sections_[it->second].second;
}

IniDocument::Entries* IniDocument::find_section(const std::string& section) {
  const auto it = index_.find(section);
  return it == index_.end() ? nullptr : &sections_[it->second].second;
}

void IniDocument::rebuild_index() {
  index_.clear();
  for (std::size_t i = 0; i < sections_.size(); ++i) index_.emplace(sections_[i].first, i);
}

bool IniDocument::has_section(const std::string& section) const {
  return find_section(section) != nullptr;
}

void IniDocument::add_section(const std::string& section) {
  if (section == kDefaultSection) throw IniError("Invalid section name: " + quote_text(section));
  check_section_name(section);
  if (has_section(section)) throw IniError("Section " + quote_text(section) + " already exists");
  sections_.emplace_back(section, Entries{});
  // Appending leaves the positions of the other sections unchanged, so one new index entry is
  // enough.
  index_.emplace(section, sections_.size() - 1);
}

void IniDocument::remove_section(const std::string& section) {
  if (std::erase_if(sections_, [&](const auto& s) { return s.first == section; }) != 0) {
    // Sections behind the removed one have moved down, so their stored positions are out of date.
    // An unknown name, or DEFAULT, removes nothing and raises no error.
    rebuild_index();
  }
}

std::vector<std::string> IniDocument::keys(const std::string& section) const {
  const Entries& own = entries(section);
  std::vector<std::string> out;
  out.reserve(own.size() + defaults_.size());
  // The section's own keys come first, then those it inherits from DEFAULT; a key present in both
  // is listed once.
  for (const auto& e : own) out.push_back(e.first);
  if (&own != &defaults_) {
    for (const auto& e : defaults_) {
      if (find_entry(own, e.first) == nullptr) out.push_back(e.first);
    }
  }
  return out;
}

bool IniDocument::has_key(const std::string& section, const std::string& key) const {
  // Also true for a key that the section only inherits from DEFAULT.
  return get_raw(section, key).has_value();
}

std::optional<std::string> IniDocument::get_raw(const std::string& section,
                                                const std::string& key) const {
  const std::string name = ini_lower(key);
  if (section != kDefaultSection) {
    const Entries* own = find_section(section);
    // An unknown section yields nothing, even when DEFAULT holds the key.
    if (own == nullptr) return std::nullopt;
    if (const std::string* v = find_entry(*own, name)) return *v;
  }
  if (const std::string* v = find_entry(defaults_, name)) return *v;
  return std::nullopt;
}

std::optional<std::string> IniDocument::get(const std::string& section,
                                            const std::string& key) const {
  const std::string name = ini_lower(key);
  std::optional<std::string> raw = get_raw(section, name);
  if (!raw) return std::nullopt;

  // Error messages name the section and key but never quote the value: it may be a secret.
  const std::string what = "key " + quote_text(name) + " in section " + quote_text(section);
  std::string out;
  // Appends the expanded text to out, calling itself for references. They are looked up in the
  // section asked for, even when the value came from DEFAULT: with path = %(dir)s/x and dir = /a
  // in DEFAULT and dir = /b in the section, path reads as /b/x there.
  auto expand = [&](auto& self, std::string_view rest, int depth) -> void {
    // The raw value is level 1, so level 11 is refused. For a = %(a)s ten levels run and the next
    // one throws, which ends the loop.
    if (depth > kMaxInterpolationDepth) {
      throw IniError("Interpolation of " + what + " exceeds " +
                     std::to_string(kMaxInterpolationDepth) + " levels (reference loop?)");
    }
    while (!rest.empty()) {
      const std::size_t p = rest.find('%');
      if (p == std::string_view::npos) {
        out += rest;
        return;
      }
      out += rest.substr(0, p);
      // From here rest starts with the '%', so rest[1] tells an escaped sign from a reference.
      rest.remove_prefix(p);
      if (rest.size() >= 2 && rest[1] == '%') {
        out += '%';
        rest.remove_prefix(2);
        continue;
      }
      if (rest.size() >= 2 && rest[1] == '(') {
        const std::size_t close = rest.find(')', 2);
        if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
            rest[close + 1] != 's') {
          throw IniError("Bad interpolation reference in " + what);
        }
        // Tested before each reference is resolved, so out can pass the limit by the text added
        // since the previous test, but a growing fan-out is stopped.
        if (out.size() > kMaxInterpolatedSize) {
          throw IniError("Interpolation of " + what + " grows beyond " +
                         std::to_string(kMaxInterpolatedSize) + " bytes");
        }
        const std::string ref = ini_lower(std::string(rest.substr(2, close - 2)));
        rest.remove_prefix(close + 2);
        // The copy lives until the nested call returns, which keeps the view passed to that call
        // valid.
        const std::optional<std::string> value = get_raw(section, ref);
        if (!value) {
          throw IniError("Interpolation of " + what + " refers to " + quote_text(ref) +
                         ", which is not a key of the section");
        }
        // A value without '%' is added directly and so does not count as a further level.
        if (value->find('%') != std::string::npos) {
          self(self, *value, depth + 1);
        } else {
          out += *value;
        }
        continue;
      }
      throw IniError("Bad value for " + what + ": '%' must be followed by '%' or '('");
    }
  };
  expand(expand, *raw, 1);
  return out;
}

void IniDocument::set(const std::string& section, const std::string& key,
                      const std::string& value) {
  const std::string name = ini_lower(key);
  check_key(name);
  // A literal percent sign has to be passed doubled: "50%%" is stored as it is and get returns
  // "50%", while "50%" is refused. Both checks come before any change, so a refused call leaves
  // the document as it was.
  if (const std::size_t pos = lone_percent(value); pos != std::string::npos) {
    throw IniError("Invalid interpolation syntax in the value of " + quote_text(name) +
                   " at position " + std::to_string(pos));
  }
  Entries* target = nullptr;
  if (section == kDefaultSection) {
    target = &defaults_;
  } else {
    target = find_section(section);
    if (target == nullptr) throw IniError("No section: " + quote_text(section));
  }
  // An existing key keeps its place, so changing a value does not reorder the written file.
  for (auto& [k, v] : *target) {
    if (k == name) {
      v = value;
      return;
    }
  }
  target->emplace_back(name, value);
}

const IniDocument::Entries& IniDocument::entries(const std::string& section) const {
  // Returns the member itself, not a copy; keys() compares addresses to tell whether it was asked
  // for DEFAULT.
  if (section == kDefaultSection) return defaults_;
  if (const Entries* own = find_section(section)) return *own;
  throw IniError("No section: " + quote_text(section));
}

std::string IniDocument::to_string() const {
  std::string out;
  auto write_section = [&out](std::string_view name, const Entries& entries) {
    out += '[';
    out += name;
    out += "]\n";
    for (const auto& [key, value] : entries) {
      out += key;
      out += " = ";
      // Every line break (also a bare "\r", which would end the line on reading) continues
      // the value on an indented line.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') {
          if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
          // The tab makes the next line a continuation on reading: the value "a\nb" is written as
          // "a", a break, a tab and "b", and parse joins it to "a\nb" again.
          out += "\n\t";
        } else {
          out += value[i];
        }
      }
      out += '\n';
    }
    // This blank line separates sections; parse first adds it to the last value and then trims it
    // off.
    out += '\n';
  };
  // DEFAULT comes first and is left out when it has no keys.
  if (!defaults_.empty()) write_section(kDefaultSection, defaults_);
  for (const auto& [name, entries] : sections_) write_section(name, entries);
  return out;
}

void IniDocument::write_file(const std::string& path, unsigned mode) const {
  write_text_file(path, to_string(), mode);
}

void write_text_file(const std::string& path, const std::string& text, unsigned mode) {
  write_file_atomically_or_throw(path, text, mode);
}

bool IniDocument::operator==(const IniDocument& other) const {
  // The order of keys and sections does not matter. Equal sizes plus finding each entry on the
  // other side are enough because names do not repeat within a list.
  auto same_entries = [](const Entries& a, const Entries& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const std::string* v = find_entry(b, key);
      if (v == nullptr || *v != value) return false;
    }
    return true;
  };
  if (!same_entries(defaults_, other.defaults_)) return false;
  if (sections_.size() != other.sections_.size()) return false;
  for (const auto& [name, entries] : sections_) {
    const Entries* theirs = other.find_section(name);
    if (theirs == nullptr || !same_entries(entries, *theirs)) return false;
  }
  return true;
}

}  // namespace halvane
