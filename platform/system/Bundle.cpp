/*
 * Describes an application bundle: its Info.plist dictionary, its resources folder, its
 * localizations and its .strings tables. forExecutable picks the bundle root from the executable's
 * location, from an environment variable, or else the executable's folder. main caches that result
 * process-wide in a SharedInstance, so resetMain makes the next main() build it again. Resource
 * and string lookups walk preferredLocalizations, which matches the user's languages from the
 * environment against the .lproj folders and falls back to the development region. Parsed string
 * tables are cached per file path under tablesMutex_.
 */
#include "platform/system/Bundle.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Once.h"
#include "platform/system/Paths.h"

namespace platform {
namespace {

// A function-local static, built on first use and shared by main, setMain and resetMain.
SharedInstance<Bundle>& mainSlot() {
  static SharedInstance<Bundle> slot;
  return slot;
}

// Lowers ASCII letters only; every other byte, including non-ASCII, is left unchanged.
char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Language tags compare case-insensitively, with '_' and '-' alike ("pt_BR" is "pt-BR").
bool sameTag(std::string_view a, std::string_view b) {
  // Equal length is required because '_' and '-' map one to one. For example, "pt_BR" and "PT-br"
  // compare equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '_' ? '-' : lowered(a[i]);
    char y = b[i] == '_' ? '-' : lowered(b[i]);
    if (x != y) return false;
  }
  return true;
}

// Reads the Info.plist of the bundle at `path`; an empty dictionary, with a Warning, when it is
// missing or damaged.
plist::Dictionary readInfo(const std::filesystem::path& path) {
  const std::filesystem::path file = path / "Contents" / "Info.plist";
  StoredFileRead read = readStoredFile(file);
  if (read.outcome != StoredFileRead::Outcome::Read) {
    reportDiagnostic(DiagnosticLevel::Warning, "bundle " + path.string() + " has no readable " +
                                                   file.string() + ": " + read.problem);
    return {};
  }
  std::string problem;
  std::optional<plist::Value> value = plist::fromXml(read.content, &problem);
  // A well-formed plist whose root is, say, an array is still rejected, with a reason of its own.
  if (value && !value->isDictionary()) problem = "the root is not a dictionary";
  if (!value || !value->isDictionary()) {
    reportDiagnostic(DiagnosticLevel::Warning,
                     "bundle info " + file.string() + " is damaged (" + problem + "); ignoring it");
    return {};
  }
  // Moves the dictionary out of the parsed value instead of copying it.
  return std::move(*value->asDictionary());
}

std::filesystem::path currentExecutable() {
  std::error_code ec;
  // A failed link read gives an empty path. forExecutable then skips the .app case and, without
  // the environment override, builds a bundle with an empty path that has no resources.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

// A resource name must stay inside the folder it is looked up in.
bool isSafeRelativeName(const std::filesystem::path& name) {
  // Rooted names such as "/x" fail here, and any ".." component fails below, so "a/b" passes but
  // "a/../b" does not.
  if (name.empty() || name.is_absolute() || name.has_root_path()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// Writes 1 to 4 bytes chosen by range. For example, U+00E9 becomes 0xC3 0xA9. Callers pass at most
// 0x10FFFF: four hex digits, or a combined surrogate pair.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Scanner for `.strings` files.
class StringsParser {
 public:
  StringsParser(std::string_view text, std::string_view origin) : text_(text), origin_(origin) {
    // Skips a UTF-8 byte order mark so that it does not read as the start of a bare word.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // Stops at the first error but keeps the entries parsed before it. A repeated key replaces the
  // earlier value, so `"a" = "1"; "a" = "2";` leaves a = 2.
  std::map<std::string, std::string> parse() {
    std::map<std::string, std::string> entries;
    while (true) {
      // False means an unterminated comment has already been reported.
      if (!skipSpaceAndComments()) return entries;
      if (pos_ >= text_.size()) return entries;
      std::optional<std::string> key = token();
      if (!key || !skipSpaceAndComments()) return entries;
      std::string value;
      if (peek() == ';') {
        value = *key;  // `"key";` translates to itself
      } else {
        if (peek() != '=') {
          fail("expected '=' after a key");
          return entries;
        }
        ++pos_;
        if (!skipSpaceAndComments()) return entries;
        std::optional<std::string> v = token();
        if (!v || !skipSpaceAndComments()) return entries;
        value = std::move(*v);
        if (peek() != ';') {
          fail("expected ';' after a value");
          return entries;
        }
      }
      // Consumes the ';' in both forms.
      ++pos_;
      entries.insert_or_assign(std::move(*key), std::move(value));
    }
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void fail(std::string_view what) {
    // The line is one plus the newlines before pos_; min keeps the range inside the text.
    const auto line =
        1 + std::count(text_.begin(),
                       text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())),
                       '\n');
    reportDiagnostic(DiagnosticLevel::Warning, std::string(origin_) + ": line " +
                                                   std::to_string(line) + ": " + std::string(what) +
                                                   "; ignoring the rest");
  }

  // Returns false only for an unterminated block comment. A line comment with no newline runs to
  // the end of the text.
  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail("unterminated comment");
          return false;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  static bool isBareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '$' || c == ':' || c == '/';
  }

  // A quoted string, or a bare word of letters, digits and a few punctuation characters.
  std::optional<std::string> token() {
    // An unquoted word such as `key = value;` is accepted. An empty word (any other character) is
    // an error.
    if (peek() != '"') {
      std::size_t start = pos_;
      while (pos_ < text_.size() && isBareChar(text_[pos_]))
        ++pos_;
      if (pos_ == start) {
        fail("expected a quoted string");
        return std::nullopt;
      }
      return std::string(text_.substr(start, pos_ - start));
    }
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character ends the loop and reports an unterminated string.
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u':
        case 'U': {
          std::optional<std::uint32_t> code = hex4();
          if (!code) return failToken("malformed \\u escape");
          // A high surrogate followed by an escaped low surrogate is one character.
          if (*code >= 0xD800 && *code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            std::optional<std::uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return failToken("unpaired surrogate");
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xD800 && *code <= 0xDFFF) {
            return failToken("unpaired surrogate");
          }
          appendUtf8(out, *code);
          break;
        }
        default:
          out += e;  // \" \\ \' and anything else stand for themselves
      }
    }
    return failToken("unterminated string");
  }

  std::optional<std::uint32_t> hex4() {
    // Needs four characters left. It consumes them even when one is not hex, but the token is then
    // abandoned.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  // std::nullopt converts to any optional, so token() can return this directly.
  std::nullopt_t failToken(std::string_view what) {
    fail(what);
    return std::nullopt;
  }

  std::string_view text_;
  std::string_view origin_;
  std::size_t pos_ = 0;
};

}  // namespace

Bundle::Bundle(std::filesystem::path path, plist::Dictionary info, std::filesystem::path executable)
    : path_(std::move(path)), info_(std::move(info)), executable_(std::move(executable)) {}

// No executable is stored, so executablePath derives one from the Info key CFBundleExecutable.
std::shared_ptr<Bundle> Bundle::atPath(const std::filesystem::path& path) {
  return std::shared_ptr<Bundle>(new Bundle(path, readInfo(path), {}));
}

// Nothing is read from disk. With an empty path the bundle has no resources, and lookups return
// nothing or their fallback.
std::shared_ptr<Bundle> Bundle::inMemory(plist::Dictionary info, std::filesystem::path path) {
  return std::shared_ptr<Bundle>(new Bundle(std::move(path), std::move(info), {}));
}

std::shared_ptr<Bundle> Bundle::forExecutable(const std::filesystem::path& executable) {
  const std::filesystem::path binaryFolder = executable.parent_path();
  const std::filesystem::path contents = binaryFolder.parent_path();
  const std::filesystem::path app = contents.parent_path();
  // Matches …/Name.app/Contents/MacOS/binary. For example, "/opt/X.app/Contents/MacOS/x" gives the
  // bundle "/opt/X.app".
  if (!executable.empty() && binaryFolder.filename() == "MacOS" &&
      contents.filename() == "Contents" && app.extension() == ".app") {
    return std::shared_ptr<Bundle>(new Bundle(app, readInfo(app), executable));
  }
  if (const char* configured = ::getenv("GLOWMARK_BUNDLE_PATH");
      configured != nullptr && configured[0] != '\0') {
    std::error_code ec;
    // The override is used only when it names an existing directory; otherwise a warning is
    // reported and the last case applies.
    if (std::filesystem::is_directory(configured, ec)) {
      std::filesystem::path path(configured);
      return std::shared_ptr<Bundle>(new Bundle(path, readInfo(path), executable));
    }
    reportDiagnostic(DiagnosticLevel::Warning,
                     std::string("GLOWMARK_BUNDLE_PATH is not a folder: ") + configured);
  }
  // Last resort: the executable's own folder, with an empty Info dictionary.
  return std::shared_ptr<Bundle>(new Bundle(binaryFolder, {}, executable));
}

std::shared_ptr<Bundle> Bundle::main() {
  // The factory runs only while the slot is empty, under the slot's lock, so concurrent first
  // callers share one bundle.
  return mainSlot().get([] { return forExecutable(currentExecutable()); });
}

void Bundle::setMain(std::shared_ptr<Bundle> bundle) {
  mainSlot().set(std::move(bundle));
}

void Bundle::resetMain() {
  mainSlot().reset();
}

std::optional<plist::Value> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string Bundle::infoString(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return {};
  // A key that is missing or holds a non-string value both give an empty string.
  const std::string* s = it->second.asString();
  return s != nullptr ? *s : std::string();
}

std::string Bundle::bundleIdentifier() const {
  return infoString("CFBundleIdentifier");
}

std::string Bundle::shortVersionString() const {
  return infoString("CFBundleShortVersionString");
}

std::string Bundle::bundleVersion() const {
  return infoString("CFBundleVersion");
}

std::string Bundle::developmentRegion() const {
  std::string region = infoString("CFBundleDevelopmentRegion");
  // "en" when the key is missing, empty or not a string.
  return region.empty() ? "en" : region;
}

std::filesystem::path Bundle::resourcesPath() const {
  // An empty result means "no resources", and every lookup below checks for it.
  if (path_.empty()) return {};
  return path_ / "Contents" / "Resources";
}

std::filesystem::path Bundle::executablePath() const {
  // An explicit executable wins. Otherwise the Info name must be a safe relative name, so the
  // result stays under Contents/MacOS.
  if (!executable_.empty()) return executable_;
  const std::string name = infoString("CFBundleExecutable");
  if (name.empty() || path_.empty() || !isSafeRelativeName(name)) return {};
  return path_ / "Contents" / "MacOS" / name;
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view extension) const {
  // The extension may come with or without its dot: ("icon", ".png") and ("icon", "png") both look
  // for "icon.png".
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string fileName(name);
  if (!extension.empty()) fileName += "." + std::string(extension);
  if (name.empty() || !isSafeRelativeName(fileName) || extension.find('/') != extension.npos) {
    return std::nullopt;
  }
  const std::filesystem::path resources = resourcesPath();
  if (resources.empty()) return std::nullopt;
  std::error_code ec;
  // Localized folders are tried first, in preference order, and then the unlocalized Resources
  // folder. An error from exists counts as absent.
  for (const std::string& localization : preferredLocalizations()) {
    if (!isSafeRelativeName(localization)) continue;
    std::filesystem::path candidate = resources / (localization + ".lproj") / fileName;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  std::filesystem::path candidate = resources / fileName;
  if (std::filesystem::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> names;
  const std::filesystem::path resources = resourcesPath();
  if (resources.empty()) return names;
  std::error_code ec;
  // Errors while listing end the scan with whatever names were gathered so far. Entries whose type
  // cannot be read are skipped.
  std::filesystem::directory_iterator it(resources, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& entry = it->path();
    std::error_code typeError;
    if (entry.extension() == ".lproj" && it->is_directory(typeError)) {
      // The stem of "fr.lproj" is "fr". The sort makes the order independent of the directory
      // listing.
      names.push_back(entry.stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Bundle::userLanguages() {
  std::vector<std::string> raw;
  if (const char* list = ::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    // LANGUAGE is split on ':'. Empty items such as the one in "a::b" are dropped later.
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      raw.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Of the locale variables only the one in effect counts, as for any other program.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      raw.emplace_back(value);
      break;
    }
  }

  std::vector<std::string> tags;
  auto add = [&](std::string tag) {
    for (const std::string& existing : tags) {
      if (sameTag(existing, tag)) return;
    }
    tags.push_back(std::move(tag));
  };
  // Example: "de_DE.UTF-8@euro" becomes "de-DE", and then its base "de" is added after it.
  // Duplicates under sameTag keep their first position.
  for (std::string entry : raw) {
    // "de_DE.UTF-8@euro": drop the encoding and the modifier.
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX") continue;
    std::replace(entry.begin(), entry.end(), '_', '-');
    const std::size_t dash = entry.find('-');
    add(entry);
    // The dash > 0 check keeps a tag like "-x" from adding an empty base.
    if (dash != std::string::npos && dash > 0) add(entry.substr(0, dash));
  }
  return tags;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  const std::vector<std::string> available = localizations();
  std::vector<std::string> preferred;
  // Order follows the user's languages, not the folder listing. Each folder appears once and keeps
  // its own spelling. Tags are compared whole, so a user's "de-DE" matches a "de" folder only
  // through the added base "de".
  for (const std::string& tag : userLanguages()) {
    for (const std::string& localization : available) {
      if (sameTag(tag, localization) &&
          std::find(preferred.begin(), preferred.end(), localization) == preferred.end()) {
        preferred.push_back(localization);
      }
    }
  }
  // The development region is used even when no such folder exists.
  if (preferred.empty()) preferred.push_back(developmentRegion());
  return preferred;
}

std::map<std::string, std::string> Bundle::parseStrings(std::string_view text,
                                                        std::string_view origin) {
  return StringsParser(text, origin).parse();
}

const std::map<std::string, std::string>& Bundle::stringsTable(
    const std::filesystem::path& file) const {
  // The lock is held through reading and parsing, so each file is read at most once per bundle.
  std::lock_guard lock(tablesMutex_);
  auto it = tables_.find(file);
  if (it != tables_.end()) return it->second;
  std::map<std::string, std::string> entries;
  int error = 0;
  if (std::optional<std::string> text = readFile(file, &error)) {
    entries = parseStrings(*text, file.string());
  } else if (error != ENOENT && error != ENOTDIR) {
    reportDiagnostic(DiagnosticLevel::Warning,
                     "cannot read " + file.string() + ": " + std::strerror(error));
  }
  // Missing and failed files are cached as empty tables too. std::map insertions do not move
  // existing entries, so references returned earlier stay valid as further tables are added.
  return tables_.emplace(file, std::move(entries)).first->second;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value,
                                    std::string_view table) const {
  // The fallback is the given value, or the key itself when no value is given.
  std::string fallback(value.empty() ? key : value);
  const std::string tableName = table.empty() ? "Localizable" : std::string(table);
  const std::filesystem::path resources = resourcesPath();
  if (resources.empty() || !isSafeRelativeName(tableName)) return fallback;
  const std::string fileName = tableName + ".strings";

  std::vector<std::filesystem::path> files;
  std::vector<std::string> localizations = preferredLocalizations();
  // The development region is appended even when it is already listed. The repeated path hits the
  // cached table.
  localizations.push_back(developmentRegion());
  for (const std::string& localization : localizations) {
    if (!isSafeRelativeName(localization)) continue;
    files.push_back(resources / (localization + ".lproj") / fileName);
  }
  // Example: with preferred ["fr"] and development region "en", the order is fr.lproj, en.lproj,
  // then the Resources folder itself.
  files.push_back(resources / fileName);

  const std::string wanted(key);
  // The first table that has the key wins, even when its value is empty.
  for (const std::filesystem::path& file : files) {
    const auto& entries = stringsTable(file);
    auto it = entries.find(wanted);
    if (it != entries.end()) return it->second;
  }
  return fallback;
}

}  // namespace platform
