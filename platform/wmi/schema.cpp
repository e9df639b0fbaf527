#include "platform/wmi/schema.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/fs/root.h"
#include "platform/machine/clock.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"
#include "platform/wmi/json.h"

namespace kes::embedded {
extern const std::string_view wmiBaseSchema;
}

namespace kes::wmi {
namespace {

using Kind = JsonValue::Kind;

class Reader {
 public:
  Reader(std::u16string_view file, SchemaError* error) : file_(file), error_(error) {}

  DWORD fail(std::size_t line, std::u16string_view field, std::string_view what) {
    if (error_) {
      error_->code = ERROR_FILE_CORRUPT;
      error_->file = file_;
      error_->line = line;
      error_->field = std::u16string(field);
      std::u16string message = file_ + u" line " + text::toUtf16(std::to_string(line));
      if (!field.empty()) message += u", field \"" + std::u16string(field) + u"\"";
      error_->message = message + u": " + text::toUtf16(what);
    }
    return ERROR_FILE_CORRUPT;
  }

  // Fails on a member the object may not have.
  DWORD onlyKnown(const JsonValue& object, std::initializer_list<std::u16string_view> known) {
    for (std::size_t i = 0; i < object.memberNames.size(); ++i)
      if (std::find(known.begin(), known.end(), object.memberNames[i]) == known.end())
        return fail(object.memberValues[i].line, object.memberNames[i], "no such field here");
    return ERROR_SUCCESS;
  }

  DWORD text(const JsonValue& object, std::u16string_view name, bool required, std::u16string& out) {
    const JsonValue* v = object.member(name);
    if (!v) return required ? fail(object.line, name, "the field is missing") : ERROR_SUCCESS;
    if (v->kind != Kind::String) return fail(v->line, name, "expected a string");
    if (required && v->text.empty()) return fail(v->line, name, "may not be empty");
    out = v->text;
    return ERROR_SUCCESS;
  }

  DWORD flag(const JsonValue& object, std::u16string_view name, bool& out) {
    const JsonValue* v = object.member(name);
    if (!v) return ERROR_SUCCESS;
    if (v->kind != Kind::Boolean) return fail(v->line, name, "expected true or false");
    out = v->boolean;
    return ERROR_SUCCESS;
  }

  DWORD type(const JsonValue& object, CimType& out) {
    std::u16string name;
    if (const DWORD err = text(object, u"type", true, name)) return err;
    const auto t = cimTypeFromName(name);
    if (!t) return fail(object.member(u"type")->line, u"type", "not a CIM type (\"string\", \"uint32\" ...)");
    out = *t;
    return ERROR_SUCCESS;
  }

  const JsonValue* list(const JsonValue& object, std::u16string_view name, DWORD& err) {
    err = ERROR_SUCCESS;
    const JsonValue* v = object.member(name);
    if (v && v->kind != Kind::Array) err = fail(v->line, name, "expected an array");
    return err ? nullptr : v;
  }

 private:
  std::u16string file_;
  SchemaError* error_;
};

bool validName(std::u16string_view name) {
  if (name.empty() || (name[0] >= u'0' && name[0] <= u'9')) return false;
  return std::all_of(name.begin(), name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
  });
}

DWORD readParameter(Reader& r, const JsonValue& v, ParameterDef& out) {
  if (v.kind != Kind::Object) return r.fail(v.line, u"in", "a parameter is an object");
  if (const DWORD err = r.onlyKnown(v, {u"name", u"type", u"array", u"required", u"caption", u"description", u"default"}))
    return err;
  if (const DWORD err = r.text(v, u"name", true, out.name)) return err;
  if (!validName(out.name)) return r.fail(v.line, u"name", "not a WMI name");
  if (const DWORD err = r.type(v, out.type)) return err;
  if (const DWORD err = r.flag(v, u"array", out.array)) return err;
  if (const DWORD err = r.flag(v, u"required", out.required)) return err;
  if (const DWORD err = r.text(v, u"caption", false, out.caption)) return err;
  if (const DWORD err = r.text(v, u"description", false, out.description)) return err;
  out.defaultValue = CimValue::null(out.type, out.array);
  if (const JsonValue* d = v.member(u"default"))
    if (FAILED(cimValueFromJson(*d, out.type, out.array, out.defaultValue)))
      return r.fail(d->line, u"default", "does not fit the parameter's type");
  return ERROR_SUCCESS;
}

DWORD readParameters(Reader& r, const JsonValue& method, std::u16string_view field, std::vector<ParameterDef>& out) {
  DWORD err = ERROR_SUCCESS;
  const JsonValue* list = r.list(method, field, err);
  if (err || !list) return err;
  for (const auto& item : list->items) {
    ParameterDef p;
    if (const DWORD e = readParameter(r, item, p)) return e;
    for (const auto& other : out)
      if (text::equalsNoCase(other.name, p.name)) return r.fail(item.line, u"name", "a parameter named twice");
    out.push_back(std::move(p));
  }
  return ERROR_SUCCESS;
}

DWORD readMethod(Reader& r, const JsonValue& v, MethodDef& out) {
  if (v.kind != Kind::Object) return r.fail(v.line, u"methods", "a method is an object");
  if (const DWORD err = r.onlyKnown(v, {u"name", u"static", u"description", u"in", u"out", u"returnCodes"})) return err;
  if (const DWORD err = r.text(v, u"name", true, out.name)) return err;
  if (!validName(out.name)) return r.fail(v.line, u"name", "not a WMI name");
  if (const DWORD err = r.flag(v, u"static", out.isStatic)) return err;
  if (const DWORD err = r.text(v, u"description", false, out.description)) return err;
  if (const DWORD err = readParameters(r, v, u"in", out.in)) return err;
  if (const DWORD err = readParameters(r, v, u"out", out.out)) return err;
  if (std::none_of(out.out.begin(), out.out.end(), [](const ParameterDef& p) { return p.name == u"ReturnValue"; })) {
    ParameterDef ret;
    ret.name = u"ReturnValue";
    ret.type = CIM_UINT32;
    ret.defaultValue = CimValue::null(CIM_UINT32);
    out.out.insert(out.out.begin(), std::move(ret));
  }
  DWORD err = ERROR_SUCCESS;
  const JsonValue* codes = r.list(v, u"returnCodes", err);
  if (err) return err;
  if (codes)
    for (const auto& code : codes->items) {
      if (code.kind != Kind::Object) return r.fail(code.line, u"returnCodes", "a return code is an object");
      if (const DWORD e = r.onlyKnown(code, {u"value", u"text"})) return e;
      const JsonValue* value = code.member(u"value");
      CimValue number;
      if (!value || value->kind != Kind::Number || FAILED(cimValueFromJson(*value, CIM_SINT64, false, number)))
        return r.fail(code.line, u"value", "expected a whole number");
      std::u16string text;
      if (const DWORD e = r.text(code, u"text", true, text)) return e;
      if (!out.returnTexts.emplace(*number.toInt64(), std::move(text)).second)
        return r.fail(value->line, u"value", "a return code given twice");
    }
  return ERROR_SUCCESS;
}

DWORD readProperty(Reader& r, const JsonValue& v, PropertyDef& out) {
  if (v.kind != Kind::Object) return r.fail(v.line, u"properties", "a property is an object");
  if (const DWORD err = r.onlyKnown(v, {u"name", u"type", u"array", u"key", u"read", u"write", u"units", u"caption",
                                        u"description"}))
    return err;
  if (const DWORD err = r.text(v, u"name", true, out.name)) return err;
  if (!validName(out.name) || out.name.starts_with(u"__")) return r.fail(v.line, u"name", "not a property name");
  if (const DWORD err = r.type(v, out.type)) return err;
  if (const DWORD err = r.flag(v, u"array", out.array)) return err;
  if (const DWORD err = r.flag(v, u"key", out.key)) return err;
  if (const DWORD err = r.flag(v, u"read", out.read)) return err;
  if (const DWORD err = r.flag(v, u"write", out.write)) return err;
  if (const DWORD err = r.text(v, u"units", false, out.units)) return err;
  if (const DWORD err = r.text(v, u"caption", false, out.caption)) return err;
  if (const DWORD err = r.text(v, u"description", false, out.description)) return err;
  if (out.key && (out.array || out.type == CIM_OBJECT)) return r.fail(v.line, u"key", "a key is a single value");
  if (out.caption.empty()) out.caption = out.name;
  return ERROR_SUCCESS;
}

DWORD readClass(Reader& r, const JsonValue& v, std::u16string_view fileNamespace, ClassDef& out) {
  if (v.kind != Kind::Object) return r.fail(v.line, u"classes", "a class is an object");
  if (const DWORD err = r.onlyKnown(v, {u"name", u"namespace", u"description", u"properties", u"methods"})) return err;
  if (const DWORD err = r.text(v, u"name", true, out.name)) return err;
  if (!validName(out.name)) return r.fail(v.line, u"name", "not a class name");
  out.nameSpace = fileNamespace;
  if (const DWORD err = r.text(v, u"namespace", false, out.nameSpace)) return err;
  if (out.nameSpace.empty()) return r.fail(v.line, u"namespace", "the class has no namespace");
  if (const DWORD err = r.text(v, u"description", false, out.description)) return err;
  DWORD err = ERROR_SUCCESS;
  if (const JsonValue* props = r.list(v, u"properties", err)) {
    for (const auto& item : props->items) {
      PropertyDef p;
      if (const DWORD e = readProperty(r, item, p)) return e;
      if (out.property(p.name)) return r.fail(item.line, u"name", "a property named twice");
      out.properties.push_back(std::move(p));
    }
  }
  if (err) return err;
  if (const JsonValue* methods = r.list(v, u"methods", err)) {
    for (const auto& item : methods->items) {
      MethodDef m;
      if (const DWORD e = readMethod(r, item, m)) return e;
      if (out.method(m.name)) return r.fail(item.line, u"name", "a method named twice");
      out.methods.push_back(std::move(m));
    }
  }
  return err;
}

std::u16string normalNamespace(std::u16string_view ns) {
  std::u16string out(ns);
  std::replace(out.begin(), out.end(), u'/', u'\\');
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

// The same without a copy when the namespace is in that form already; else normalised into buffer.
std::u16string_view normalView(std::u16string_view ns, std::u16string& buffer) {
  if (ns.find(u'/') == std::u16string_view::npos && (ns.empty() || ns.back() != u'\\')) return ns;
  buffer = normalNamespace(ns);
  return buffer;
}

struct NetworkCache {
  std::mutex mu;
  std::string key;
  std::shared_ptr<const Schema> schema;
};

NetworkCache& networkCache() {
  static NetworkCache* c = new NetworkCache;  // outlives every user, even those in other statics
  return *c;
}

}  // namespace

const ParameterDef* MethodDef::input(std::u16string_view name) const {
  for (const auto& p : in)
    if (text::equalsNoCase(p.name, name)) return &p;
  return nullptr;
}

const PropertyDef* ClassDef::property(std::u16string_view name) const {
  if (propertyIndex.size() != properties.size()) {
    for (const auto& p : properties)
      if (text::equalsNoCase(p.name, name)) return &p;
    return nullptr;
  }
  const auto [first, last] = propertyIndex.equal_range(text::hashNoCase(name));
  for (auto it = first; it != last; ++it)
    if (text::equalsNoCase(properties[it->second].name, name)) return &properties[it->second];
  return nullptr;
}

void ClassDef::indexProperties() {
  propertyIndex.clear();
  for (std::size_t i = 0; i < properties.size(); ++i) propertyIndex.emplace(text::hashNoCase(properties[i].name), i);
}

const MethodDef* ClassDef::method(std::u16string_view name) const {
  for (const auto& m : methods)
    if (text::equalsNoCase(m.name, name)) return &m;
  return nullptr;
}

std::vector<const PropertyDef*> ClassDef::keys() const {
  std::vector<const PropertyDef*> out;
  for (const auto& p : properties)
    if (p.key) out.push_back(&p);
  std::sort(out.begin(), out.end(),
            [](const PropertyDef* a, const PropertyDef* b) { return text::compareNoCase(a->name, b->name) < 0; });
  return out;
}

DWORD Schema::addFile(std::string_view json, std::u16string_view file, SchemaError* error) {
  Reader r(file, error);
  JsonValue doc;
  JsonError jsonError;
  if (!parseJson(json, doc, jsonError)) return r.fail(jsonError.line, {}, "not well-formed JSON (" + jsonError.message + ")");
  if (doc.kind != Kind::Object) return r.fail(doc.line, {}, "a schema file is a JSON object");
  if (const DWORD err = r.onlyKnown(doc, {u"namespace", u"classes"})) return err;
  std::u16string fileNamespace;
  if (const DWORD err = r.text(doc, u"namespace", false, fileNamespace)) return err;
  DWORD err = ERROR_SUCCESS;
  const JsonValue* list = r.list(doc, u"classes", err);
  if (err) return err;
  std::vector<std::shared_ptr<const ClassDef>> added;
  if (list)
    for (const auto& item : list->items) {
      auto c = std::make_shared<ClassDef>();
      if (const DWORD e = readClass(r, item, normalNamespace(fileNamespace), *c)) return e;
      c->nameSpace = normalNamespace(c->nameSpace);
      c->indexProperties();
      for (const auto& other : added)
        if (text::equalsNoCase(other->nameSpace, c->nameSpace) && text::equalsNoCase(other->name, c->name))
          return r.fail(item.member(u"name")->line, u"name", "a class named twice");
      added.push_back(std::move(c));
    }
  for (auto& c : added) {
    std::erase_if(classes_, [&](const auto& old) {
      return text::equalsNoCase(old->nameSpace, c->nameSpace) && text::equalsNoCase(old->name, c->name);
    });
    classes_.push_back(std::move(c));
  }
  index();
  return ERROR_SUCCESS;
}

std::shared_ptr<const Schema> Schema::base() {
  static const std::shared_ptr<const Schema> schema = [] {
    auto s = std::make_shared<Schema>();
    s->addFile(embedded::wmiBaseSchema, u"<base>/wmi/schema.json");
    return s;
  }();
  return schema;
}

DWORD Schema::network(std::shared_ptr<const Schema>& out, SchemaError* error) {
  // The folder is made again only when the root this thread names changes; the key's text keeps its block.
  thread_local std::filesystem::path root, folder;
  thread_local std::string key;
  if (std::filesystem::path named = fs::networkRoot(); named.native() != root.native()) {
    folder = named / "wmi" / "schema";
    root = std::move(named);
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  auto list = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  };
  // Schema files are replaced by a rename or added, so the folder's own times say whether what was read
  // is still what is there: one stat at every connection. A folder changed within its clock's tick may
  // change again with the same times, so until that has passed the files' names, sizes and times are
  // compared. Times with parts of a second come from a clock ticking every few milliseconds at most; a file
  // system keeping whole seconds (both times on a second exactly) may keep every other one.
  struct stat st {};
  key = folder.native();
  const bool found = ::stat(folder.c_str(), &st) == 0;
  // Most networks add no classes and have no folder: nothing to list then.
  const bool missing = !found && errno == ENOENT;
  bool settled = false;
  if (found) {
    const timespec& changed = std::max(st.st_mtim, st.st_ctim, [](const timespec& a, const timespec& b) {
      return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    });
    const bool wholeSeconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const std::int64_t tick = wholeSeconds ? 3'000'000'000 : 100'000'000;
    // Now on the process's clock, which a test moves past the tick; one started in the past never
    // finds the folder settled, and compares the files every time.
    const std::int64_t now =
        (static_cast<std::int64_t>(machine::fileTimeNow()) - static_cast<std::int64_t>(win32::kFileTimeUnixEpoch)) * 100;
    settled = now - (static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec) > tick;
  }
  if (settled) {
    // The folder's identity and times as they lie in memory: no text to make at every connection.
    const std::int64_t stamp[] = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    key += '\0';
    key.append(reinterpret_cast<const char*>(stamp), sizeof stamp);
  } else if (!missing) {
    list();
    for (const auto& f : files) {
      const auto size = std::filesystem::file_size(f, ec);
      const auto time = std::filesystem::last_write_time(f, ec).time_since_epoch().count();
      key += "|" + f.filename().string() + ":" + std::to_string(size) + ":" + std::to_string(time);
    }
  }
  auto& cache = networkCache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.schema && cache.key == key) {
      out = cache.schema;
      return ERROR_SUCCESS;
    }
  }
  if (settled) list();
  auto schema = std::make_shared<Schema>(*base());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return ERROR_READ_FAULT;
    if (const DWORD err = schema->addFile(json, text::toUtf16(f.string()), error)) return err;
  }
  std::lock_guard lock(cache.mu);
  cache.key = key;
  cache.schema = schema;
  out = std::move(schema);
  return ERROR_SUCCESS;
}

const ClassDef* Schema::find(std::u16string_view nameSpace, std::u16string_view className) const {
  return shared(nameSpace, className).get();
}

std::shared_ptr<const ClassDef> Schema::shared(std::u16string_view nameSpace, std::u16string_view className) const {
  std::u16string buffer;
  const std::u16string_view ns = normalView(nameSpace, buffer);
  const auto [first, last] = byName_.equal_range(text::hashNoCase(className));
  for (auto it = first; it != last; ++it) {
    const auto& c = classes_[it->second];
    if (text::equalsNoCase(c->name, className) && text::equalsNoCase(c->nameSpace, ns)) return c;
  }
  return nullptr;
}

bool Schema::hasNamespace(std::u16string_view nameSpace) const {
  std::u16string buffer;
  const std::u16string_view ns = normalView(nameSpace, buffer);
  if (ns.empty()) return false;
  const auto [first, last] = namespaces_.equal_range(text::hashNoCase(ns));
  return std::any_of(first, last, [&](const auto& known) { return text::equalsNoCase(known.second, ns); });
}

void Schema::index() {
  byName_.clear();
  namespaces_.clear();
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    byName_.emplace(text::hashNoCase(classes_[i]->name), i);
    // The class's namespace and each one above it, once each.
    std::u16string_view ns = classes_[i]->nameSpace;
    for (;;) {
      const auto [first, last] = namespaces_.equal_range(text::hashNoCase(ns));
      if (std::none_of(first, last, [&](const auto& known) { return text::equalsNoCase(known.second, ns); }))
        namespaces_.emplace(text::hashNoCase(ns), std::u16string(ns));
      const std::size_t slash = ns.rfind(u'\\');
      if (slash == std::u16string_view::npos || slash == 0) break;
      ns = ns.substr(0, slash);
    }
  }
}

std::vector<std::shared_ptr<const ClassDef>> Schema::classes() const { return classes_; }

}  // namespace kes::wmi
