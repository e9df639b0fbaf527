#include "platform/machine/addresses.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "platform/fs/beneath.h"
#include "platform/fs/root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::machine {
namespace {

DWORD fail(AddressError* error, std::size_t line, const std::string& what) {
  if (error) *error = {ERROR_FILE_CORRUPT, line, "addresses line " + std::to_string(line) + ": " + what};
  return ERROR_FILE_CORRUPT;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool validHost(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || (bracketed && (c == ':' || c == '%'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

DWORD parseAddresses(std::string_view text, std::vector<AddressEntry>& out, AddressError* error) {
  out.clear();
  std::vector<AddressEntry> entries;
  // Each computer's line, looked up rather than compared with every line before it.
  std::unordered_map<std::u16string, std::size_t> listed;
  std::size_t number = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
    if (line.empty() || line.front() == '#') continue;

    std::size_t gap = 0;
    while (gap < line.size() && !isBlank(line[gap])) ++gap;
    const std::string_view name = line.substr(0, gap);
    const std::string_view address = trim(line.substr(gap));
    if (address.empty() || address.find_first_of(" \t") != std::string_view::npos)
      return fail(error, number, "expected \"NAME host:port\"");

    AddressEntry entry;
    entry.line = number;
    if (const DWORD err = fs::canonicalComputerName(text::toUtf16(name), entry.computer);
        err || name == "." || name.find_first_of("\\/") != std::string_view::npos)
      return fail(error, number, "\"" + std::string(name) + "\" is no computer name");

    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(error, number, "expected \"host:port\"");
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    bool bracketed = false;
    if (host.starts_with('[')) {
      if (!host.ends_with(']')) return fail(error, number, "an IPv6 host is closed by \"]\"");
      host = host.substr(1, host.size() - 2);
      bracketed = true;
    }
    if (!validHost(host, bracketed)) return fail(error, number, "\"" + std::string(host) + "\" is no host");
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535)
      return fail(error, number, "\"" + std::string(port) + "\" is no port (1-65535)");
    entry.host = std::string(host);
    entry.port = static_cast<std::uint16_t>(value);
    if (const auto [earlier, added] = listed.emplace(entry.computer, number); !added)
      return fail(error, number, "computer already listed on line " + std::to_string(earlier->second));
    entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return ERROR_SUCCESS;
}

DWORD readAddresses(std::vector<AddressEntry>& out, AddressError* error) {
  out.clear();
  const std::filesystem::path file = fs::networkRoot() / "addresses";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? win32::lastError() : ERROR_SUCCESS;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ERROR_READ_FAULT;
  return parseAddresses(text, out, error);
}

DWORD findAddress(std::u16string_view computer, AddressEntry& out, AddressError* error) {
  std::u16string canonical;
  if (const DWORD err = fs::canonicalComputerName(computer, canonical)) return err;
  std::vector<AddressEntry> entries;
  if (const DWORD err = readAddresses(entries, error)) return err;
  for (auto& e : entries) {
    if (e.computer == canonical) {
      out = std::move(e);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

namespace {

// The line's computer, canonical; empty for a comment, a blank line or a name no computer has.
std::u16string lineComputer(std::string_view line) {
  line = trim(line);
  if (line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
  if (line.empty() || line.front() == '#') return {};
  std::size_t gap = 0;
  while (gap < line.size() && !isBlank(line[gap])) ++gap;
  std::u16string canonical;
  if (fs::canonicalComputerName(text::toUtf16(line.substr(0, gap)), canonical)) return {};
  return canonical;
}

std::optional<std::uint16_t> linePort(std::string_view line) {
  line = trim(line);
  const std::size_t colon = line.rfind(':');
  unsigned value = 0;
  const std::string_view port = line.substr(colon == std::string_view::npos ? line.size() : colon + 1);
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Rewrites the computer's lines under the root's lock: `line` for a line of the computer, or nothing to keep
// the line as it is; `added` is appended when the file had no line of the computer.
template <typename Change>
DWORD rewriteAddresses(std::u16string_view computer, Change change, const std::string& added) {
  std::u16string canonical;
  if (const DWORD err = fs::canonicalComputerName(computer, canonical)) return err;
  const std::filesystem::path root = fs::networkRoot();
  const int lock = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return win32::errnoToWin32(errno);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::filesystem::path file = root / "addresses";
  std::string text;
  // A file that cannot be read whole is not written over with the part that was read.
  if (const DWORD err = fs::readMappedFile(file, text); err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
    ::close(lock);
    return err;
  }
  std::string out;
  bool found = false, changed = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    const bool last = end == text.size();
    start = end + 1;
    if (lineComputer(line) != canonical) {
      out.append(line);
      if (!last) out += '\n';
      continue;
    }
    found = true;
    const std::optional<std::string> replaced = change(line);
    if (!replaced) {
      out.append(line);
      if (!last) out += '\n';
      continue;
    }
    changed = true;
    if (!replaced->empty()) out += *replaced + "\n";
  }
  if (!found && !added.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += added;
    changed = true;
  }
  // Written aside under a name no one can guess, synced and put in place whole.
  const DWORD result = changed ? fs::replaceHostFile(file, out) : ERROR_SUCCESS;
  ::close(lock);
  return result;
}

}  // namespace

DWORD recordAddress(std::u16string_view computer, std::string_view host, std::uint16_t port) {
  std::u16string canonical;
  if (const DWORD err = fs::canonicalComputerName(computer, canonical)) return err;
  if (port == 0 || !validHost(host, host.find(':') != std::string_view::npos)) return ERROR_INVALID_PARAMETER;
  const std::string shown = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  const std::string line = text::toUtf8(canonical) + " " + shown + ":" + std::to_string(port);
  // A name the file's reader would take otherwise (one with a blank, one it takes for a comment) is not
  // written: the line would hide the computer, or make the whole file unreadable.
  std::vector<AddressEntry> read;
  if (parseAddresses(line, read) != ERROR_SUCCESS || read.size() != 1 || read[0].computer != canonical)
    return ERROR_INVALID_NAME;
  bool kept = false;
  return rewriteAddresses(
      canonical,
      [&](std::string_view old) -> std::optional<std::string> {
        // The first line naming this port stays as written (its host may be another loopback address).
        if (!kept && linePort(old) == port) {
          kept = true;
          return std::nullopt;
        }
        if (kept) return std::string();
        kept = true;
        return line;
      },
      line + "\n");
}

DWORD removeAddress(std::u16string_view computer, std::uint16_t port) {
  return rewriteAddresses(
      computer,
      [&](std::string_view old) -> std::optional<std::string> {
        if (linePort(old) == port) return std::string();
        return std::nullopt;
      },
      std::string());
}

}  // namespace kes::machine
