#include "demo/network.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "demo/temppaths.h"
#include "platform/accounts/sid.h"
#include "platform/directory/writer.h"
#include "platform/fs/root.h"
#include "platform/machine/facilities.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::demo {
namespace {

namespace stdfs = std::filesystem;

// SplitMix64: the same numbers on every platform and library, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
  }
  // Whole per-mille, so no floating point decides a draw.
  bool chance(int perMille) { return static_cast<int>(below(1000)) < perMille; }

 private:
  std::uint64_t state_;
};

// Errors of the description, with where they are.
struct Invalid {
  std::string message;
};

// Texts go into the seed files, the registry files and the directory as they are: a control character (a
// line end among them) would leave those unreadable, or read there as something else.
std::string str(const QJsonValue& v) {
  std::string text = v.toString().toStdString();
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (std::any_of(text.begin(), text.end(), control)) {
    std::replace_if(text.begin(), text.end(), control, '?');
    throw Invalid{"the text \"" + text + "\" holds a control character (shown as ?)"};
  }
  return text;
}

const QJsonValue& need(const QJsonValue& v, const char* what) {
  if (v.isUndefined() || v.isNull()) throw Invalid{std::string("missing ") + what};
  return v;
}
std::string needText(const QJsonObject& o, const char* key, const char* where) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString() || v.toString().isEmpty()) throw Invalid{std::string(where) + ": \"" + key + "\" must be a text"};
  return str(v);
}
QJsonArray needArray(const QJsonObject& o, const char* key, const char* where, bool nonEmpty = true) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isArray() || (nonEmpty && v.toArray().isEmpty()))
    throw Invalid{std::string(where) + ": \"" + key + "\" must be a" + (nonEmpty ? " non-empty" : "n") + " array"};
  return v.toArray();
}
std::int64_t needInt(const QJsonObject& o, const char* key, const char* where, std::int64_t low, std::int64_t high) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble() || v.toDouble() != static_cast<double>(v.toInteger()) || v.toInteger() < low || v.toInteger() > high)
    throw Invalid{std::string(where) + ": \"" + key + "\" must be a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high)};
  return v.toInteger();
}
// A share as per-mille: "0.25" is 250.
int needShare(const QJsonObject& o, const char* key, const char* where) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble() || v.toDouble() < 0 || v.toDouble() > 1)
    throw Invalid{std::string(where) + ": \"" + key + "\" must be a share from 0 to 1"};
  return static_cast<int>(v.toDouble() * 1000 + 0.5);
}

// Computer and share names become folder names under the root: nothing that could leave it.
void needFolderName(const std::string& name, const std::string& what) {
  const bool unsafe = name.empty() || name == "." || name == ".." ||
                      std::any_of(name.begin(), name.end(), [](unsigned char c) {
                        return c < 0x20 || c == '/' || c == '\\' || c == ':';
                      });
  if (unsafe) throw Invalid{what + " \"" + name + "\" cannot name a folder"};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string hex(std::uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

// --- the seed files' JSON, one row a line ---------------------------------------------------------

std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + '"';
}

class Row {
 public:
  Row& text(const char* key, std::string_view value) { return add(key, jsonText(value)); }
  Row& number(const char* key, std::int64_t value) { return add(key, std::to_string(value)); }
  Row& flag(const char* key, bool value) { return add(key, value ? "true" : "false"); }
  const std::string& json() const { return json_; }
  std::string line() const { return "{" + json_ + "}"; }

 private:
  Row& add(const char* key, const std::string& value) {
    if (!json_.empty()) json_ += ", ";
    json_ += jsonText(key) + ": " + value;
    return *this;
  }
  std::string json_;
};

using Tables = std::vector<std::pair<std::string, std::vector<Row>>>;

std::string seedJson(const Tables& tables) {
  std::string out = "{\n";
  for (std::size_t t = 0; t < tables.size(); ++t) {
    out += "  " + jsonText(tables[t].first) + ": [\n";
    const auto& rows = tables[t].second;
    for (std::size_t r = 0; r < rows.size(); ++r) out += "    " + rows[r].line() + (r + 1 < rows.size() ? ",\n" : "\n");
    out += t + 1 < tables.size() ? "  ],\n" : "  ]\n";
  }
  return out + "}\n";
}

std::string regText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

class RegFile {
 public:
  explicit RegFile(std::string_view comment) {
    text_ = "Windows Registry Editor Version 5.00\n\n; " + std::string(comment) + "\n";
  }
  RegFile& key(std::string_view path) {
    text_ += "\n[" + std::string(path) + "]\n";
    return *this;
  }
  RegFile& value(std::string_view name, std::string_view data) {
    text_ += regText(name) + "=" + regText(data) + "\n";
    return *this;
  }
  RegFile& dword(std::string_view name, DWORD data) {
    text_ += regText(name) + "=dword:" + lower(hex(data, 8)) + "\n";
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void writeFile(const stdfs::path& file, std::string_view content) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw Invalid{"cannot write " + file.string()};
}

// "2013-01-07T07:30:00Z" minus whole minutes.
std::string isoMinutesBefore(std::int64_t minutes) {
  // Days of 2012 before 2013-01-07 07:30 are enough for the facts drawn here (under a year back).
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t total = ((366 + 6) * 24 + 7) * 60 + 30 - minutes;  // minutes since 2012-01-01 00:00
  if (total < 0) total = 0;
  const std::int64_t minute = total % 60, hour = total / 60 % 24;
  std::int64_t day = total / (24 * 60);
  int year = 2012, month = 0;
  while (day >= (year == 2012 ? kDays[month] : (month == 1 ? 28 : kDays[month]))) {
    day -= year == 2012 ? kDays[month] : (month == 1 ? 28 : kDays[month]);
    if (++month == 12) {
      month = 0;
      ++year;
    }
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02lldT%02lld:%02lld:00Z", year, month + 1,
                static_cast<long long>(day + 1), static_cast<long long>(hour), static_cast<long long>(minute));
  return buffer;
}

// --- the description ------------------------------------------------------------------------------

struct Os {
  std::string name, edition, version, build, servicePack;
};
struct Processor {
  std::string name;
  int cores = 1, threads = 1, mhz = 0;
};
struct Disk {
  std::string letter, label;
  std::vector<int> sizesGB;
};
struct Profile {
  int productType = 1;
  std::vector<Os> os;
  std::vector<int> memoryGB;
  std::vector<Processor> processors;
  std::vector<Disk> disks;
  int software = 0;
  int spoolerStopped = 0, lowDisk = 0, sessions = 0;  // per mille
  std::vector<std::string> shares;
};
struct Software {
  std::string name, version, publisher;
};
struct Person {
  std::string name, department, account, dn;
  DWORD rid = 0;
};
struct Set {
  std::string prefix, container, profile, department;
  std::size_t count = 0;
};
struct Special {
  bool off = false, lowDisk = false, lowDiskSet = false, stopped = false, refuseStartOnce = false;
  DWORD slowMs = 0;
};

struct Description {
  std::uint64_t seed = 0;
  std::string dns, netbios, sid, site;
  std::vector<std::pair<std::string, std::string>> containers;  // relative dn, description
  std::string userContainer;
  std::vector<Person> people;
  QJsonArray groups;
  std::map<std::string, Profile> profiles;
  std::vector<Software> software;
  std::vector<Set> sets;
  std::string controllerName, controllerContainer, controllerProfile;
  std::string adminContainer, adminDescription;
  std::map<std::string, Special> specials;
  DWORD hangLimitSeconds = 0;
};

Profile readProfile(const QJsonObject& o, const std::string& name) {
  const std::string where = "profile " + name;
  Profile p;
  p.productType = static_cast<int>(needInt(o, "productType", where.c_str(), 1, 3));
  for (const QJsonValue& v : needArray(o, "os", where.c_str())) {
    const QJsonObject os = v.toObject();
    p.os.push_back({needText(os, "name", where.c_str()), needText(os, "edition", where.c_str()),
                    needText(os, "version", where.c_str()), needText(os, "build", where.c_str()),
                    str(os.value(QLatin1String("servicePack")))});
  }
  for (const QJsonValue& v : needArray(o, "memoryGB", where.c_str())) {
    if (v.toInt() <= 0 || v.toInt() > 4096) throw Invalid{where + ": memory sizes must be 1 to 4096 GB"};
    p.memoryGB.push_back(v.toInt());
  }
  for (const QJsonValue& v : needArray(o, "processors", where.c_str())) {
    const QJsonObject cpu = v.toObject();
    p.processors.push_back({needText(cpu, "name", where.c_str()),
                            static_cast<int>(needInt(cpu, "cores", where.c_str(), 1, 256)),
                            static_cast<int>(needInt(cpu, "threads", where.c_str(), 1, 512)),
                            static_cast<int>(needInt(cpu, "mhz", where.c_str(), 1, 10000))});
  }
  std::set<std::string> letters;
  for (const QJsonValue& v : needArray(o, "disks", where.c_str())) {
    const QJsonObject d = v.toObject();
    Disk disk{upper(needText(d, "letter", where.c_str())), needText(d, "label", where.c_str()), {}};
    if (disk.letter.size() != 1 || disk.letter[0] < 'C' || disk.letter[0] > 'Z' || !letters.insert(disk.letter).second)
      throw Invalid{where + ": a disk's letter must be one of C to Z, each once"};
    for (const QJsonValue& size : needArray(d, "sizesGB", where.c_str())) {
      if (size.toInt() <= 0) throw Invalid{where + ": disk sizes must be positive"};
      disk.sizesGB.push_back(size.toInt());
    }
    p.disks.push_back(std::move(disk));
  }
  if (p.disks.empty() || p.disks.front().letter != "C") throw Invalid{where + ": the first disk must be C"};
  p.software = static_cast<int>(needInt(o, "software", where.c_str(), 0, 100));
  p.spoolerStopped = needShare(o, "spoolerStopped", where.c_str());
  p.lowDisk = needShare(o, "lowDisk", where.c_str());
  p.sessions = needShare(o, "sessions", where.c_str());
  for (const QJsonValue& v : needArray(o, "shares", where.c_str(), false)) {
    needFolderName(str(v), where + ": the share");
    p.shares.push_back(str(v));
  }
  return p;
}

// "Anna Berg" -> "aberg".
std::string accountOf(const std::string& name) {
  const auto space = name.rfind(' ');
  std::string account = space == std::string::npos ? name : name.substr(0, 1) + name.substr(space + 1);
  account.erase(std::remove_if(account.begin(), account.end(), [](unsigned char c) { return !std::isalnum(c); }),
                account.end());
  return lower(account);
}

// `where` names the text's origin in the errors.
Description readDescription(const QByteArray& text, const std::string& where) {
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
  if (doc.isNull())
    throw Invalid{where + ": " + parseError.errorString().toStdString() + " at offset " + std::to_string(parseError.offset)};
  if (!doc.isObject()) throw Invalid{where + ": the description must be an object"};
  const QJsonObject root = doc.object();
  Description d;
  d.seed = static_cast<std::uint64_t>(needInt(root, "seed", "the description", 1, (std::int64_t{1} << 53)));
  const QJsonObject domain = need(root.value(QLatin1String("domain")), "domain").toObject();
  d.dns = lower(needText(domain, "dns", "domain"));
  d.netbios = upper(needText(domain, "netbios", "domain"));
  d.sid = needText(domain, "sid", "domain");
  d.site = needText(domain, "site", "domain");
  accounts::Sid sid;
  if (accounts::Sid::parse(d.sid, sid) != ERROR_SUCCESS) throw Invalid{"domain: \"sid\" is no SID"};
  if (d.dns.find('.') == std::string::npos) throw Invalid{"domain: \"dns\" needs at least two labels"};

  for (const QJsonValue& v : needArray(root, "containers", "the description")) {
    const QJsonObject c = v.toObject();
    const std::string dn = needText(c, "dn", "a container");
    if (dn.rfind("OU=", 0) != 0 && dn.rfind("CN=", 0) != 0) throw Invalid{"container " + dn + ": must start OU= or CN="};
    d.containers.emplace_back(dn, str(c.value(QLatin1String("description"))));
  }
  const auto known = [&](const std::string& dn) {
    return std::any_of(d.containers.begin(), d.containers.end(), [&](const auto& c) { return c.first == dn; });
  };

  const QJsonObject users = need(root.value(QLatin1String("users")), "users").toObject();
  d.userContainer = needText(users, "container", "users");
  if (!known(d.userContainer)) throw Invalid{"users: container " + d.userContainer + " is not described"};
  std::set<std::string> accountNames;
  for (const QJsonValue& v : needArray(users, "people", "users")) {
    const QJsonObject p = v.toObject();
    Person person{needText(p, "name", "a person"), needText(p, "department", "a person"), {}, {}, 0};
    person.account = accountOf(person.name);
    if (person.account.empty() || !accountNames.insert(person.account).second)
      throw Invalid{"person " + person.name + ": the account name " + person.account + " is taken or empty"};
    d.people.push_back(std::move(person));
  }
  d.groups = needArray(root, "groups", "the description");

  const QJsonObject profiles = need(root.value(QLatin1String("profiles")), "profiles").toObject();
  for (auto it = profiles.begin(); it != profiles.end(); ++it)
    d.profiles[it.key().toStdString()] = readProfile(it.value().toObject(), it.key().toStdString());
  for (const QJsonValue& v : needArray(root, "software", "the description")) {
    const QJsonObject s = v.toObject();
    d.software.push_back({needText(s, "name", "software"), needText(s, "version", "software"),
                          needText(s, "publisher", "software")});
    // A program's name is its key's name under the uninstall key.
    if (d.software.back().name.find('\\') != std::string::npos)
      throw Invalid{"software " + d.software.back().name + ": a program's name cannot hold a backslash"};
  }
  for (const auto& [name, profile] : d.profiles)
    if (static_cast<std::size_t>(profile.software) > d.software.size())
      throw Invalid{"profile " + name + ": more programs than the software list holds"};

  std::set<std::string> prefixes;
  for (const QJsonValue& v : needArray(root, "sets", "the description")) {
    const QJsonObject s = v.toObject();
    Set set{upper(needText(s, "prefix", "a set")), needText(s, "container", "a set"), needText(s, "profile", "a set"),
            str(s.value(QLatin1String("department"))), static_cast<std::size_t>(needInt(s, "count", "a set", 1, 99))};
    needFolderName(set.prefix, "set");
    if (!prefixes.insert(set.prefix).second || set.prefix.size() > 12) throw Invalid{"set " + set.prefix + ": prefix repeated or too long"};
    if (!known(set.container)) throw Invalid{"set " + set.prefix + ": container " + set.container + " is not described"};
    if (!d.profiles.count(set.profile)) throw Invalid{"set " + set.prefix + ": no profile " + set.profile};
    d.sets.push_back(std::move(set));
  }
  const QJsonObject controller = need(root.value(QLatin1String("controller")), "controller").toObject();
  d.controllerName = upper(needText(controller, "name", "controller"));
  needFolderName(d.controllerName, "controller");
  d.controllerContainer = needText(controller, "container", "controller");
  d.controllerProfile = needText(controller, "profile", "controller");
  if (!known(d.controllerContainer) || !d.profiles.count(d.controllerProfile))
    throw Invalid{"controller: unknown container or profile"};
  const QJsonObject admin = need(root.value(QLatin1String("admin")), "admin").toObject();
  d.adminContainer = needText(admin, "container", "admin");
  d.adminDescription = str(admin.value(QLatin1String("description")));
  if (!known(d.adminContainer)) throw Invalid{"admin: container " + d.adminContainer + " is not described"};

  for (const QJsonValue& v : needArray(root, "special", "the description", false)) {
    const QJsonObject s = v.toObject();
    const std::string name = upper(needText(s, "computer", "a special computer"));
    Special& special = d.specials[name];
    const std::string power = str(s.value(QLatin1String("power")));
    if (!power.empty() && power != "off" && power != "on") throw Invalid{"special " + name + ": power is on or off"};
    special.off = power == "off";
    if (s.contains(QLatin1String("lowDisk"))) {
      special.lowDiskSet = true;
      special.lowDisk = s.value(QLatin1String("lowDisk")).toBool();
    }
    const std::string spooler = str(s.value(QLatin1String("spooler")));
    if (!spooler.empty() && spooler != "stopped") throw Invalid{"special " + name + ": spooler can only be \"stopped\""};
    special.stopped = spooler == "stopped";
    special.refuseStartOnce = s.value(QLatin1String("refuseStartOnce")).toBool();
    if (s.contains(QLatin1String("slowMs")))
      special.slowMs = static_cast<DWORD>(needInt(s, "slowMs", ("special " + name).c_str(), 1, 600000));
  }
  d.hangLimitSeconds = static_cast<DWORD>(needInt(root, "hangLimitSeconds", "the description", 1, 3600));
  return d;
}

Description readDescription(const stdfs::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) throw Invalid{"cannot read " + file.string()};
  return readDescription(in.readAll(), file.string());
}

// --- the network ----------------------------------------------------------------------------------

struct Computer {
  NetworkComputer facts;
  const Set* set = nullptr;  // null for the controller and the admin's computer
  const Profile* profile = nullptr;
  std::string describedName;  // as the description's specials name it: two digits, however many there are
  DWORD rid = 0;
  std::string os;  // the chosen edition's name, for the directory
  std::string osVersion, servicePack;
};

// The sets' counts for `computers` in all: the two fixed computers first, the rest by largest remainder.
std::vector<std::size_t> shareOut(const std::vector<Set>& sets, std::size_t computers) {
  std::size_t described = 0;
  for (const Set& s : sets) described += s.count;
  std::vector<std::size_t> counts;
  if (computers == 0) {
    for (const Set& s : sets) counts.push_back(s.count);
    return counts;
  }
  const std::size_t members = computers > 2 ? computers - 2 : 0;
  std::vector<std::pair<std::size_t, std::size_t>> remainders;  // remainder, set index
  std::size_t given = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    counts.push_back(sets[i].count * members / described);
    given += counts.back();
    remainders.emplace_back(sets[i].count * members % described, i);
  }
  std::stable_sort(remainders.begin(), remainders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; given < members; ++k, ++given) ++counts[remainders[k % remainders.size()].second];
  return counts;
}

std::string computerName(const Set& set, std::size_t index, std::size_t count) {
  const int digits = count < 100 ? 2 : count < 1000 ? 3 : count < 10000 ? 4 : 5;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*zu", digits, index);
  return set.prefix + buffer;
}

class Generator {
 public:
  static constexpr DWORD kAdminRid = 1099;

  Generator(Description d, const NetworkOptions& options)
      : d_(std::move(d)), options_(options), random_(options_.seed ? options_.seed : d_.seed) {
    for (const auto& part : split(d_.dns)) domainDn_ += (domainDn_.empty() ? "DC=" : ",DC=") + part;
  }

  Network run() {
    Network net;
    net.domainDn = domainDn_;
    net.netbios = d_.netbios;
    net.hangLimitSeconds = d_.hangLimitSeconds;
    adminUser_ = options_.adminUser.empty() ? text::toUtf8(fs::userName()) : options_.adminUser;
    if (const auto slash = adminUser_.rfind('\\'); slash != std::string::npos) adminUser_ = adminUser_.substr(slash + 1);
    adminComputer_ = upper(options_.adminComputer.empty() ? text::toUtf8(fs::computerName()) : options_.adminComputer);
    if (adminUser_.empty() || adminComputer_.empty()) throw Invalid{"no admin user or computer name"};
    needFolderName(adminComputer_, "the admin's computer");
    net.adminUser = adminUser_;
    net.adminComputer = adminComputer_;

    planComputers();
    writeDirectory();
    writeDns();
    writeFile(options_.root / "addresses",
              "# Where the running agents of the demo network listen: each adds its line when it starts and takes "
              "it away when it stops.\n");
    for (Computer& c : computers_) {
      if (c.facts.set == "admin")
        writeAdmin(c);
      else
        writeHost(c);
      net.computers.push_back(c.facts);
    }
    net.users = d_.people.size() + 1;
    net.groups = d_.groups.size();
    return net;
  }

 private:
  static std::vector<std::string> split(const std::string& dns) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = dns.find('.', start)) != std::string::npos; start = dot + 1)
      parts.push_back(dns.substr(start, dot - start));
    parts.push_back(dns.substr(start));
    return parts;
  }
  std::string dn(const std::string& relative) const { return relative + "," + domainDn_; }
  std::string sidOf(DWORD rid) const { return d_.sid + "-" + std::to_string(rid); }
  static std::string sidBytes(const std::string& text) {
    accounts::Sid sid;
    accounts::Sid::parse(text, sid);
    const std::vector<BYTE> bytes = sid.bytes();
    return std::string(bytes.begin(), bytes.end());
  }

  void planComputers() {
    adminDn_ = "CN=" + adminUser_ + "," + dn(d_.userContainer);
    DWORD personRid = 1100;
    for (Person& p : d_.people) {
      p.rid = personRid++;
      p.dn = "CN=" + p.name + "," + dn(d_.userContainer);
    }
    const std::vector<std::size_t> counts = shareOut(d_.sets, options_.computers);
    DWORD rid = 2000;
    std::set<std::string> names;
    const auto add = [&](Computer c) {
      if (!names.insert(c.facts.name).second) throw Invalid{"computer " + c.facts.name + " is named twice"};
      c.rid = rid++;
      computers_.push_back(std::move(c));
    };
    Computer controller;
    controller.facts.name = d_.controllerName;
    controller.facts.dn = "CN=" + d_.controllerName + "," + dn(d_.controllerContainer);
    controller.facts.set = "controller";
    controller.profile = &d_.profiles.at(d_.controllerProfile);
    add(std::move(controller));
    for (std::size_t s = 0; s < d_.sets.size(); ++s)
      for (std::size_t i = 1; i <= counts[s]; ++i) {
        Computer c;
        c.set = &d_.sets[s];
        c.profile = &d_.profiles.at(c.set->profile);
        c.facts.name = computerName(*c.set, i, counts[s]);
        c.facts.dn = "CN=" + c.facts.name + "," + dn(c.set->container);
        c.facts.set = c.set->prefix;
        c.describedName = computerName(*c.set, i, 0);
        add(std::move(c));
      }
    Computer admin;
    admin.facts.name = adminComputer_;
    admin.facts.dn = "CN=" + adminComputer_ + "," + dn(d_.adminContainer);
    admin.facts.set = "admin";
    add(std::move(admin));

    // Every draw in a fixed order, whatever the specials say, so a special does not shift its neighbours.
    for (Computer& c : computers_) {
      if (!c.profile) continue;
      const Profile& p = *c.profile;
      const Os& os = p.os[random_.below(p.os.size())];
      c.os = os.name;
      c.osVersion = os.version + " (" + os.build + ")";
      c.servicePack = os.servicePack;
      c.facts.spoolerStopped = random_.chance(p.spoolerStopped);
      c.facts.lowDisk = random_.chance(p.lowDisk);
      if (!options_.specials) continue;
      const auto special = d_.specials.find(c.describedName.empty() ? c.facts.name : c.describedName);
      if (special == d_.specials.end()) continue;
      const Special& s = special->second;
      c.facts.on = !s.off;
      if (s.lowDiskSet) c.facts.lowDisk = s.lowDisk;
      if (s.stopped) c.facts.spoolerStopped = true;
      c.facts.refusesStartOnce = s.refuseStartOnce;
      c.facts.slowMs = s.slowMs;
    }
  }

  std::vector<std::string> membersOf(const QJsonObject& group, const std::map<std::string, std::string>& groupDns) const {
    std::vector<std::string> members;
    for (const QJsonValue& v : group.value(QLatin1String("members")).toArray()) {
      const std::string member = str(v);
      if (member == "admin") {
        members.push_back(adminDn_);
      } else if (member.rfind("department:", 0) == 0) {
        for (const Person& p : d_.people)
          if (p.department == member.substr(11)) members.push_back(p.dn);
      } else if (member.rfind("group:", 0) == 0) {
        const auto found = groupDns.find(member.substr(6));
        if (found == groupDns.end()) throw Invalid{"group member " + member + ": no such group described before it"};
        members.push_back(found->second);
      } else if (member.rfind("set:", 0) == 0) {
        for (const Computer& c : computers_)
          if (c.facts.set == upper(member.substr(4))) members.push_back(c.facts.dn);
      } else {
        throw Invalid{"group member " + member + ": expected admin, department:, group: or set:"};
      }
    }
    return members;
  }

  void writeDirectory() {
    writeFile(options_.root / "directory.ldif",
              "version: 1\n\n# The demo network's directory, made by make-network from demo/network.json.\n");
    using directory::NewAttribute;
    const auto u = [](const std::string& s) { return text::toUtf16(s); };
    const auto attrs = [](std::initializer_list<std::pair<const char16_t*, std::vector<std::string>>> list) {
      std::vector<NewAttribute> out;
      for (const auto& [name, values] : list)
        if (!values.empty() && !values.front().empty()) out.push_back({name, values});
      return out;
    };
    std::vector<std::pair<std::string, std::vector<NewAttribute>>> entries;
    const auto create = [&](const std::string& name, std::vector<NewAttribute> attributes) {
      entries.emplace_back(name, std::move(attributes));
    };
    create(domainDn_, attrs({{u"objectClass", {"top", "domain", "domainDNS"}},
                             {u"dc", {split(d_.dns).front()}},
                             {u"nETBIOSName", {d_.netbios}},
                             {u"objectSid", {sidBytes(d_.sid)}}}));
    for (const auto& [relative, description] : d_.containers) {
      const bool ou = relative.rfind("OU=", 0) == 0;
      const std::string leaf = relative.substr(3, relative.find(',') - 3);
      create(dn(relative), attrs({{u"objectClass", {"top", ou ? "organizationalUnit" : "container"}},
                                  {ou ? u"ou" : u"cn", {leaf}},
                                  {u"description", {description}}}));
    }
    auto admin = attrs({{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                        {u"sAMAccountName", {adminUser_}},
                        {u"userPrincipalName", {adminUser_ + "@" + d_.dns}},
                        {u"displayName", {"Demo administrator"}},
                        {u"description", {"Runs the demo; an administrator of every computer"}},
                        {u"primaryGroupID", {"513"}},
                        {u"userAccountControl", {"66048"}},
                        {u"objectSid", {sidBytes(sidOf(kAdminRid))}}});
    if (!options_.adminPassword.empty()) admin.push_back({u"userPassword", {options_.adminPassword}});
    create(adminDn_, std::move(admin));
    for (const Person& p : d_.people) {
      const auto space = p.name.rfind(' ');
      create(p.dn, attrs({{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                          {u"sAMAccountName", {p.account}},
                          {u"userPrincipalName", {p.account + "@" + d_.dns}},
                          {u"displayName", {p.name}},
                          {u"givenName", {p.name.substr(0, space)}},
                          {u"sn", {space == std::string::npos ? p.name : p.name.substr(space + 1)}},
                          {u"department", {p.department}},
                          {u"mail", {p.account + "@" + d_.dns}},
                          {u"primaryGroupID", {"513"}},
                          {u"userAccountControl", {"512"}},
                          {u"objectSid", {sidBytes(sidOf(p.rid))}}}));
    }
    for (const Computer& c : computers_) {
      const bool controller = c.facts.set == "controller";
      create(c.facts.dn, attrs({{u"objectClass", {"top", "person", "organizationalPerson", "user", "computer"}},
                                {u"sAMAccountName", {c.facts.name + "$"}},
                                {u"dNSHostName", {lower(c.facts.name) + "." + d_.dns}},
                                {u"operatingSystem", {c.os}},
                                {u"operatingSystemVersion", {c.osVersion}},
                                {u"operatingSystemServicePack", {c.servicePack}},
                                {u"description", {c.facts.set == "admin" ? d_.adminDescription : ""}},
                                {u"primaryGroupID", {controller ? "516" : "515"}},
                                {u"userAccountControl", {controller ? "532480" : "4096"}},
                                {u"objectSid", {sidBytes(sidOf(c.rid))}}}));
    }
    std::map<std::string, std::string> groupDns;
    DWORD rid = 1300;
    for (const QJsonValue& v : d_.groups) {
      const QJsonObject g = v.toObject();
      const std::string name = needText(g, "name", "a group");
      const DWORD groupRid =
          g.contains(QLatin1String("rid")) ? static_cast<DWORD>(needInt(g, "rid", name.c_str(), 500, 999)) : rid++;
      const std::string groupDn = "CN=" + name + ",CN=Groups," + domainDn_;
      std::vector<std::string> members = membersOf(g, groupDns);
      auto attributes = attrs({{u"objectClass", {"top", "group"}},
                               {u"sAMAccountName", {name}},
                               {u"description", {str(g.value(QLatin1String("description")))}},
                               {u"groupType", {"-2147483646"}},
                               {u"objectSid", {sidBytes(sidOf(groupRid))}}});
      if (!members.empty()) attributes.push_back({u"member", std::move(members)});
      create(groupDn, std::move(attributes));
      if (!groupDns.emplace(name, groupDn).second) throw Invalid{"group " + name + " is described twice"};
    }
    // One write: the writer reads and renders the whole file each time.
    std::string failed;
    const DWORD err =
        directory::DirectoryWriter(options_.root / "directory.ldif").write([&](directory::DirectoryEdit& e) -> DWORD {
          for (auto& [name, attributes] : entries)
            if (const DWORD code = e.create(u(name), std::move(attributes))) {
              failed = name;
              return code;
            }
          return ERROR_SUCCESS;
        });
    if (err)
      throw Invalid{"the directory refused " + (failed.empty() ? std::string("the network") : failed) + " (error " +
                    std::to_string(err) + ")"};
  }

  void writeDns() {
    Tables t;
    t.push_back({"zones", {Row().text("name", d_.dns).flag("answers", true)}});
    t.push_back({"a", {}});
    t.push_back({"srv", {Row()
                             .text("name", "_ldap._tcp." + d_.dns)
                             .text("target", d_.controllerName + "." + d_.dns)
                             .number("port", 389)
                             .number("priority", 0)
                             .number("weight", 100)}});
    writeFile(options_.root / "dns.json", seedJson(t));
  }

  stdfs::path seedFolder(const Computer& c) const { return options_.root / "hosts" / c.facts.name / "seed"; }

  Row identityRow(const Computer& c, int productType) const {
    return Row()
        .number("joinStatus", 3)
        .text("domainName", d_.netbios)
        .text("dnsDomainName", d_.dns)
        .text("domainSid", d_.sid)
        .text("site", d_.site)
        .number("productType", productType)
        .text("suiteMask", productType == 1 ? "0x100" : "0x110")
        .number("architecture", 9)
        .text("serverComment", c.set ? c.set->department : "")
        .text("installTime", "2012-03-01T09:00:00Z")
        .text("lastBoot", "2013-01-07T06:50:00Z");
  }

  // Administrators hold the domain's admins; Users its users.
  Tables accountTables(std::uint64_t sidParts) const {
    Tables t;
    t.push_back({"account_domain", {Row()
                                        .text("sid", "S-1-5-21-" + std::to_string(1000000000 + sidParts % 1000000000) +
                                                         "-" + std::to_string(1000000000 + (sidParts >> 20) % 1000000000) +
                                                         "-" + std::to_string(1000000000 + (sidParts >> 40) % 1000000))
                                        .number("nextRid", 1000)
                                        .number("lockoutThreshold", options_.lockoutThreshold)
                                        .number("lockoutDuration", options_.lockoutDurationSeconds)
                                        .number("lockoutObservationWindow", options_.lockoutWindowSeconds)}});
    t.push_back({"member", {Row().number("alias", 544).text("member", sidOf(512)),
                            Row().number("alias", 545).text("member", sidOf(513))}});
    return t;
  }

  void writeAdmin(Computer& c) {
    const stdfs::path seed = seedFolder(c);
    writeFile(seed / "identity.json", seedJson({{"identity", {identityRow(c, 1)}}}));
    writeFile(seed / "accounts.json", seedJson(accountTables(random_.next())));
    RegFile reg(c.facts.name + ": the administrator's own computer, which answers from live data.");
    reg.key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters")
        .value("Domain", d_.dns)
        .value("NV Domain", d_.dns);
    // The demo's own hang limit, in the profile key the engine reads.
    reg.key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halbrook Systems\\Kestrava v8\\Preferences")
        .dword("sa_AbortHangedNodesAfterSecs", d_.hangLimitSeconds);
    // The temporary folders among the demo user's accessible paths, so the low-disk action reaches them.
    reg.key("HKEY_USERS\\" + sidOf(kAdminRid) + "\\Software\\Halbrook Systems\\Kestrava v8\\fileSysPrefObjs\\RootObjects");
    int number = 0;
    for (const char* path : kTemporaryFolderPaths) reg.value(std::to_string(++number), path);
    writeFile(seed / "registry.reg", reg.text());
  }

  void writeHost(Computer& c) {
    const Profile& p = *c.profile;
    const stdfs::path seed = seedFolder(c);
    const std::size_t index = static_cast<std::size_t>(&c - computers_.data());
    const bool server = p.productType != 1;
    const int productType = c.facts.set == "controller" ? 2 : p.productType;

    writeFile(seed / "identity.json", seedJson({{"identity", {identityRow(c, productType)}}}));
    writeFile(seed / "accounts.json", seedJson(accountTables(random_.next())));
    writeFile(seed / "power.json",
              seedJson({{"power", {Row().text("state", c.facts.on ? "on" : "off").flag("reachable", c.facts.on).number("safeBoot", 0)}}}));

    // Memory and processor.
    const std::int64_t memory = std::int64_t{p.memoryGB[random_.below(p.memoryGB.size())]} << 30;
    const std::int64_t avail = memory / 100 * random_.between(12, 60);
    writeFile(seed / "performance.json",
              seedJson({{"memory", {Row()
                                        .number("totalPhys", memory - (std::int64_t{1} << 27))
                                        .number("availPhys", avail)
                                        .number("totalPageFile", memory * 2)
                                        .number("availPageFile", memory + avail)
                                        .number("totalVirtual", 140737488224256)
                                        .number("availVirtual", 140737370136576)}}}));
    const Processor& cpu = p.processors[random_.below(p.processors.size())];
    const bool intel = cpu.name.find("Intel") != std::string::npos;
    writeFile(seed / "devices.json",
              seedJson({{"processor", {Row()
                                           .text("deviceId", "CPU0")
                                           .text("name", cpu.name)
                                           .text("manufacturer", intel ? "GenuineIntel" : "AuthenticAMD")
                                           .text("processorId", "BFEBFBFF" + hex(random_.below(0x100000) + 0x206A7, 8))
                                           .text("socket", "CPU1")
                                           .number("maxClockSpeed", cpu.mhz)
                                           .number("extClock", 100)
                                           .number("cores", cpu.cores)
                                           .number("logicalProcessors", cpu.threads)}}}));

    // Drives, each with a temporary folder; a low-disk computer has little free space on each.
    std::vector<Row> volumes;
    for (const Disk& disk : p.disks) {
      const std::int64_t total = std::int64_t{disk.sizesGB[random_.below(disk.sizesGB.size())]} * 1000000000;
      const std::int64_t freePercent = c.facts.lowDisk ? random_.between(3, 12) : random_.between(20, 75);
      volumes.push_back(Row()
                            .text("letter", disk.letter)
                            .number("type", 3)
                            .number("deviceType", 7)
                            .text("fileSystem", "NTFS")
                            .text("serial", "0x" + hex(random_.next() & 0xFFFFFFFF, 8))
                            .text("label", disk.label)
                            .number("totalBytes", total)
                            .number("freeBytes", total / 100 * freePercent)
                            .text("model", server ? "DELL PERC H710 SCSI Disk Device" : "ST500DM002-1BD142")
                            .text("bus", server ? "RAID" : "SATA"));
      const stdfs::path temp = options_.root / "hosts" / c.facts.name / ("drive_" + lower(disk.letter)) / "Temp";
      const auto files = random_.between(2, 6);
      for (std::int64_t f = 0; f < files; ++f) {
        const std::string name = "~DF" + hex(random_.below(0x10000), 4) + ".tmp";
        const auto size = random_.between(256, 4096);
        if (!options_.tempFiles) continue;
        std::string content;
        while (static_cast<std::int64_t>(content.size()) < size) content += "scratch data of " + c.facts.name + "\n";
        writeFile(temp / name, content);
        c.facts.tempFiles.push_back(disk.letter + ":\\Temp\\" + name);
      }
    }
    std::sort(c.facts.tempFiles.begin(), c.facts.tempFiles.end());
    c.facts.tempFiles.erase(std::unique(c.facts.tempFiles.begin(), c.facts.tempFiles.end()), c.facts.tempFiles.end());
    writeFile(seed / "volumes.json", seedJson({{"volume", volumes}}));

    // Services: the spooler stopped or running, and a few others as every computer has them.
    const auto service = [](const char* name, const char* display, int type, int start, const char* binary, int accepted,
                            int state) {
      return Row()
          .text("name", name)
          .text("displayName", display)
          .number("type", type)
          .number("start", start)
          .text("binaryPath", binary)
          .number("controlsAccepted", accepted)
          .number("state", state);
    };
    writeFile(seed / "services.json",
              seedJson({{"service",
                         {service("Spooler", "Print Spooler", 16, 2, "%SystemRoot%\\System32\\spoolsv.exe", 1,
                                  c.facts.spoolerStopped ? 1 : 4),
                          service("W32Time", "Windows Time", 32, 3, "%SystemRoot%\\system32\\svchost.exe -k LocalService", 1, 4),
                          service("BITS", "Background Intelligent Transfer Service", 32, 3,
                                  "%SystemRoot%\\System32\\svchost.exe -k netsvcs", 3, 1),
                          service("LanmanServer", "Server", 32, 2, "%SystemRoot%\\system32\\svchost.exe -k netsvcs", 3, 4)}}}));

    // Shares: every one of a server's, a workstation's now and then.
    std::vector<Row> shares;
    for (const std::string& share : p.shares) {
      if (!server && !random_.chance(300)) continue;
      const std::string drive = p.disks.size() > 1 ? p.disks[1].letter : "C";
      shares.push_back(Row()
                           .text("name", share)
                           .number("type", 0)
                           .text("remark", share + " of " + c.facts.name)
                           .text("path", drive + ":\\Shares\\" + share)
                           .number("maxUses", server ? 100 : 10));
      std::error_code ec;
      stdfs::create_directories(options_.root / "hosts" / c.facts.name / ("drive_" + lower(drive)) / "Shares" / share, ec);
    }
    writeFile(seed / "shares.json", seedJson({{"share", shares}}));

    // Someone of the computer's department logged on at the console.
    std::vector<Row> sessions;
    if (random_.chance(p.sessions) && c.set) {
      std::vector<const Person*> staff;
      for (const Person& person : d_.people)
        if (person.department == c.set->department) staff.push_back(&person);
      if (!staff.empty()) {
        const Person& user = *staff[random_.below(staff.size())];
        sessions.push_back(Row()
                               .number("id", 1)
                               .text("station", "Console")
                               .number("state", 0)
                               .text("user", user.account)
                               .text("domain", d_.netbios)
                               .text("sid", sidOf(user.rid))
                               .text("logonTime", isoMinutesBefore(random_.between(10, 600))));
      }
    }
    writeFile(seed / "sessions.json", seedJson({{"session", sessions}}));

    const std::string mac = "00:1A:2B:" + hex(index >> 16 & 0xFF, 2) + ":" + hex(index >> 8 & 0xFF, 2) + ":" + hex(index & 0xFF, 2);
    writeFile(seed / "network.json",
              seedJson({{"netif", {Row()
                                       .text("guid", "{5C6E0D1A-7B1F-4E43-9A60-" + hex(index, 12) + "}")
                                       .text("connection", "Local Area Connection")
                                       .text("description", "Intel(R) 82579LM Gigabit Network Connection")
                                       .text("mac", mac)
                                       .number("ifIndex", 11)
                                       .number("speed", 1000000000)
                                       .text("dnsSuffix", d_.dns)
                                       .flag("dhcp", !server)
                                       .text("addresses", "10.20." + std::to_string(index / 250) + "." +
                                                              std::to_string(index % 250 + 2) + "/255.255.0.0")
                                       .text("gateways", "10.20.0.1")
                                       .text("dnsServers", "10.20.0.2")
                                       .number("pingMs", static_cast<std::int64_t>(random_.between(1, 9)))}}}));

    // The faults that make the special computers special.
    std::vector<Row> faults;
    if (c.facts.refusesStartOnce)
      faults.push_back(Row().text("facility", "services").text("op", "StartService").number("code", 5).number("remaining", 1));
    if (c.facts.slowMs)
      faults.push_back(Row()
                           .text("facility", "power")
                           .text("op", "Read")
                           .number("code", 1460)
                           .number("remaining", -1)
                           .number("delayMs", c.facts.slowMs));
    // Slowed answers, after the special faults so those still come first.
    if (options_.delayMs)
      for (const machine::Facility* facility : machine::facilities())
        faults.push_back(Row()
                             .text("facility", std::string(facility->name))
                             .number("code", 0)
                             .number("remaining", -1)
                             .number("delayMs", options_.delayMs));
    if (!faults.empty()) writeFile(seed / "faults.json", seedJson({{"faults", faults}}));

    // Edition, installed programs and the domain suffix in the registry.
    const Os* os = nullptr;
    for (const Os& candidate : p.os)
      if (candidate.name == c.os) os = &candidate;
    RegFile reg(c.facts.name + ": " + c.os + ", a member of " + d_.netbios + ".");
    reg.key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")
        .value("ProductName", os->name)
        .value("EditionID", os->edition)
        .value("CurrentVersion", os->version)
        .value("CurrentBuildNumber", os->build)
        .value("CurrentBuild", os->build)
        .value("CSDVersion", os->servicePack)
        .value("RegisteredOwner", c.set ? c.set->department : "IT")
        .value("RegisteredOrganization", "Kestrava Demo");
    if (server) reg.value("InstallationType", "Server");
    reg.key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters")
        .value("Domain", d_.dns)
        .value("NV Domain", d_.dns);
    std::vector<std::size_t> programs(d_.software.size());
    for (std::size_t i = 0; i < programs.size(); ++i) programs[i] = i;
    for (std::size_t i = 0; i < programs.size(); ++i) std::swap(programs[i], programs[i + random_.below(programs.size() - i)]);
    programs.resize(static_cast<std::size_t>(p.software));
    std::sort(programs.begin(), programs.end());
    for (const std::size_t i : programs) {
      const Software& s = d_.software[i];
      reg.key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + s.name)
          .value("DisplayName", s.name)
          .value("DisplayVersion", s.version)
          .value("Publisher", s.publisher)
          .value("InstallDate", "2012" + std::string(random_.chance(500) ? "06" : "11") + "1" + std::to_string(random_.below(10)));
    }
    writeFile(seed / "registry.reg", reg.text());
  }

  Description d_;
  const NetworkOptions& options_;
  Random random_;
  std::string domainDn_, adminDn_, adminUser_, adminComputer_;
  std::vector<Computer> computers_;
};

}  // namespace

DWORD readDescriptionText(std::string_view text, std::string& error) {
  error.clear();
  try {
    readDescription(QByteArray(text.data(), static_cast<qsizetype>(text.size())), "the description");
    return ERROR_SUCCESS;
  } catch (const Invalid& invalid) {
    error = invalid.message;
    return ERROR_BAD_FORMAT;
  }
}

namespace {

// KESTRAVA_ROOT names the root while it lives, as the stores find machine roots through it.
class RootInEnvironment {
 public:
  explicit RootInEnvironment(const stdfs::path& root) {
    if (const char* was = std::getenv("KESTRAVA_ROOT")) previous_ = was;
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
  }
  ~RootInEnvironment() {
    if (previous_) ::setenv("KESTRAVA_ROOT", previous_->c_str(), 1);
    else ::unsetenv("KESTRAVA_ROOT");
  }
  RootInEnvironment(const RootInEnvironment&) = delete;
  RootInEnvironment& operator=(const RootInEnvironment&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Every facility of the computer's machine.db in one transaction, then its registry.db and its services.
DWORD prepareComputer(const std::string& name, std::string& error) {
  if (fs::isLocalHost(text::toUtf16(name))) return ERROR_SUCCESS;  // seeded from the host's live facts when first used
  machine::Machine m;
  DWORD err = machine::Machine::open(text::toUtf16(name), m);
  machine::SeedError seedError;
  if (!err) {
    err = m.store().transact(m, true, [&](machine::Transaction&) -> DWORD {
      for (const machine::Facility* facility : machine::facilities())
        if (const DWORD e = m.prepareToRead(*facility, &seedError)) return e;
      return ERROR_SUCCESS;
    });
  }
  registry::Registry registry;
  if (!err) err = m.registry(registry);
  // The first opening of the service manager gives running services their process ids.
  services::ServiceManager manager;
  if (!err) err = services::ServiceManager::open(text::toUtf16(name), SC_MANAGER_CONNECT, manager);
  if (err) error = "cannot prepare the stores of " + name + " (error " + std::to_string(err) + ")";
  return err;
}

// Computers are prepared a few at a time: each has stores of its own.
DWORD prepareComputers(const NetworkOptions& options, const Network& network, std::string& error) {
  const RootInEnvironment root(options.root);
  std::atomic<std::size_t> next{0};
  std::atomic<DWORD> failed{ERROR_SUCCESS};
  std::mutex errorLock;
  const auto work = [&] {
    for (std::size_t i = next++; i < network.computers.size() && failed == ERROR_SUCCESS; i = next++) {
      std::string message;
      if (const DWORD err = prepareComputer(network.computers[i].name, message)) {
        std::lock_guard lock(errorLock);
        if (failed == ERROR_SUCCESS) error = message;
        failed = err;
      }
    }
  };
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return failed;
}

}  // namespace

DWORD makeNetwork(const NetworkOptions& options, Network& out, std::string& error) {
  out = Network();
  error.clear();
  try {
    const Description description = readDescription(options.description);
    std::error_code ec;
    if (stdfs::exists(options.root / "hosts", ec) && !stdfs::is_empty(options.root / "hosts", ec)) {
      error = options.root.string() + " already holds computers; make-network starts from an empty root";
      return ERROR_ALREADY_EXISTS;
    }
    stdfs::create_directories(options.root / "hosts", ec);
    if (ec) {
      error = "cannot make " + options.root.string() + ": " + ec.message();
      return ERROR_PATH_NOT_FOUND;
    }
    out = Generator(description, options).run();
    return options.prepare ? prepareComputers(options, out, error) : ERROR_SUCCESS;
  } catch (const Invalid& invalid) {
    error = invalid.message;
    return ERROR_BAD_FORMAT;
  }
}

}  // namespace kes::demo
