#include "platform/wmi/service.h"

#include <algorithm>

#include "platform/text/utf.h"
#include "platform/wmi/path.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/rows.h"
#include "platform/wmi/wql.h"

namespace kes::wmi {
namespace {

using machine::Arg;
using machine::Transaction;

// Body results travel as DWORDs through the store; HRESULTs keep their bits.
DWORD asCode(HRESULT hr) { return static_cast<DWORD>(hr); }

// Two values of one key are the same when their path forms are (texts without case). Texts and integers,
// what keys are, are compared as they lie: their path forms are equal exactly when they are.
bool sameKey(const CimValue& a, const CimValue& b) {
  if (a.isNull() || b.isNull()) return false;
  if (!a.isArray() && !b.isArray()) {
    const CimValue::Element& x = a.elements().front();
    const CimValue::Element& y = b.elements().front();
    const bool textA = isTextType(a.type()), textB = isTextType(b.type());
    const auto* s = std::get_if<std::u16string>(&x);
    const auto* t = std::get_if<std::u16string>(&y);
    if (textA && textB && s && t) return text::equalsNoCase(*s, *t);
    if (!textA && !textB) {
      const auto* i = std::get_if<std::int64_t>(&x);
      const auto* j = std::get_if<std::int64_t>(&y);
      const auto* u = std::get_if<std::uint64_t>(&x);
      const auto* v = std::get_if<std::uint64_t>(&y);
      if (i && j) return *i == *j;
      if (u && v) return *u == *v;
      if (i && v) return *i >= 0 && static_cast<std::uint64_t>(*i) == *v;
      if (u && j) return *j >= 0 && static_cast<std::uint64_t>(*j) == *u;
    }
  }
  return text::equalsNoCase(pathValue(a), pathValue(b));
}

bool sameKeys(const WmiObject& a, const WmiObject& b) {
  const auto x = a.keys(), y = b.keys();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!sameKey(x[i].second, y[i].second)) return false;
  return true;
}

bool noKeySet(const WmiObject& o) {
  const auto keys = o.keys();
  return std::all_of(keys.begin(), keys.end(), [](const auto& k) { return k.second.isNull(); });
}

// The instances of a class: a provider's (static rows of the class fill what they leave null) or the
// static rows; labels name the static rows of each (empty for a provider's instance). A provider may
// leave out the properties not `wanted` (by index; null: all are).
HRESULT collect(Transaction& tx, const machine::Machine& machine, const std::shared_ptr<const ClassDef>& cls,
                const std::vector<bool>* wanted, std::vector<WmiObject>& out, std::vector<std::u16string>& labels) {
  out.clear();
  labels.clear();
  std::shared_ptr<const std::vector<StaticInstance>> kept;
  if (const DWORD err = loadStatic(tx, cls, machine.name(), kept)) return toHresult(err);
  const std::vector<StaticInstance>& statics = *kept;
  const auto provider = findProvider(cls->nameSpace, cls->name);
  if (!provider) {
    out.reserve(statics.size());
    labels.reserve(statics.size());
    for (const auto& s : statics) {
      out.push_back(s.object);
      labels.push_back(s.label);
    }
    return WBEM_S_NO_ERROR;
  }
  std::vector<PropertyValues> rows;
  if (const HRESULT hr = wanted ? provider->enumerateSome(machine, *cls, *wanted, rows)
                                : provider->enumerate(machine, *cls, rows);
      FAILED(hr))
    return hr;
  for (const auto& row : rows) {
    WmiObject o(cls, machine.name(), false);
    for (const auto& [name, value] : row) o.set(name, value);
    for (const auto& s : statics) {
      if (!noKeySet(s.object) && !sameKeys(s.object, o)) continue;
      for (std::size_t i = 0; i < cls->properties.size(); ++i)
        if (o.values()[i].isNull() && !s.object.values()[i].isNull())
          o.set(cls->properties[i].name, s.object.values()[i]);
    }
    out.push_back(std::move(o));
    labels.emplace_back();
  }
  return WBEM_S_NO_ERROR;
}

// The instance a path names among the class's instances.
HRESULT findInstance(const ObjectPath& path, const std::shared_ptr<const ClassDef>& cls,
                     const std::vector<WmiObject>& instances, std::size_t& index) {
  const auto keys = cls->keys();
  WmiObject wanted(cls, {}, false);
  if (path.singleton) {
    if (!keys.empty()) return WBEM_E_INVALID_OBJECT_PATH;
  } else if (path.keys.size() == 1 && path.keys[0].name.empty()) {
    if (keys.size() != 1) return WBEM_E_INVALID_OBJECT_PATH;
    if (FAILED(wanted.set(keys[0]->name, path.keys[0].value))) return WBEM_E_INVALID_OBJECT_PATH;
  } else {
    if (path.keys.size() != keys.size()) return WBEM_E_INVALID_OBJECT_PATH;
    for (const auto& k : path.keys) {
      const PropertyDef* p = cls->property(k.name);
      if (!p || !p->key || FAILED(wanted.set(p->name, k.value))) return WBEM_E_INVALID_OBJECT_PATH;
    }
  }
  // The instances are of the class: their keys are compared where they lie, with no list of them made.
  auto matches = [&](const WmiObject& instance) {
    return std::all_of(keys.begin(), keys.end(), [&](const PropertyDef* key) {
      const std::size_t at = static_cast<std::size_t>(key - cls->properties.data());
      return sameKey(instance.values()[at], wanted.values()[at]);
    });
  };
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (matches(instances[i])) {
      index = i;
      return WBEM_S_NO_ERROR;
    }
  return WBEM_E_NOT_FOUND;
}

// The path with backslashes for its forward slashes; the path itself when it has none.
std::u16string_view backslashed(std::u16string_view path, std::u16string& buffer) {
  if (path.find(u'/') == std::u16string_view::npos) return path;
  buffer.assign(path);
  std::replace(buffer.begin(), buffer.end(), u'/', u'\\');
  return buffer;
}

// "\\SERVER\ns" or "ns", with backslashes only, into a computer and a namespace within it.
bool splitNamespaceView(std::u16string_view p, std::u16string_view& server, std::u16string_view& nameSpace) {
  server = {};
  if (p.starts_with(u"\\\\")) {
    const std::size_t slash = p.find(u'\\', 2);
    if (slash == std::u16string_view::npos || slash == 2) return false;
    server = p.substr(2, slash - 2);
    p.remove_prefix(slash + 1);
  }
  while (!p.empty() && p.back() == u'\\') p.remove_suffix(1);
  nameSpace = p;
  return !nameSpace.empty();
}

// "\\SERVER\ns" or "ns" into a computer and a namespace.
bool splitNamespacePath(std::u16string_view path, std::u16string& server, std::u16string& nameSpace) {
  std::u16string buffer;
  std::u16string_view s, n;
  const bool split = splitNamespaceView(backslashed(path, buffer), s, n);
  server.assign(s);
  if (split) nameSpace.assign(n);
  return split;
}

// The queries of every service of the process: the same few texts come from every computer.
QueryCache& queryCache() {
  static QueryCache* cache = new QueryCache(64);  // outlives every user, even those in other statics
  return *cache;
}

std::vector<Arg> argsOf(const PropertyValues& values) {
  std::vector<Arg> args;
  for (const auto& [name, value] : values) args.push_back({name, storedText(value)});
  return args;
}

}  // namespace

HRESULT toHresult(DWORD code) {
  if (code == 0) return WBEM_S_NO_ERROR;
  if (code & 0x80000000u) return static_cast<HRESULT>(code);
  return HRESULT_FROM_WIN32(code);
}

HRESULT WmiService::connect(std::u16string_view path, WmiService& out, SchemaError* error) {
  out = WmiService{};
  std::u16string server, nameSpace;
  if (!splitNamespacePath(path, server, nameSpace)) return WBEM_E_INVALID_NAMESPACE;
  machine::Machine computer;
  if (const DWORD err = machine::Machine::open(server == u"." ? std::u16string() : server, computer))
    return err == ERROR_INVALID_NAME ? WBEM_E_INVALID_PARAMETER : RPC_E_SERVER_UNAVAILABLE;
  return connect(computer, nameSpace, out, error);
}

HRESULT WmiService::connect(const machine::Machine& computer, std::u16string_view nameSpace, WmiService& out,
                            SchemaError* error) {
  out = WmiService{};
  if (!computer) return RPC_E_SERVER_UNAVAILABLE;
  WmiService service;
  service.machine_ = computer;
  if (const DWORD err = Schema::network(service.schema_, error)) return toHresult(err);
  std::u16string server, ns;
  if (!splitNamespacePath(nameSpace, server, ns) || !server.empty()) return WBEM_E_INVALID_NAMESPACE;
  if (!service.schema_->hasNamespace(ns)) return WBEM_E_INVALID_NAMESPACE;
  service.nameSpace_ = std::move(ns);
  if (const DWORD err = service.machine_.read(wmiFacility(), "ConnectServer", service.nameSpace_,
                                              [](Transaction&) { return DWORD(ERROR_SUCCESS); }))
    return toHresult(err);
  // What providers read is made ready now, not inside the transactions they run in.
  for (const machine::Facility* f : providerFacilities())
    if (const DWORD err = service.machine_.prepareToRead(*f)) return toHresult(err);
  out = std::move(service);
  return WBEM_S_NO_ERROR;
}

HRESULT WmiService::resolve(std::u16string_view text, ObjectPath& path, std::shared_ptr<const ClassDef>& cls) const {
  if (const HRESULT hr = parseObjectPath(text, path); FAILED(hr)) return hr;
  if (!path.nameSpace.empty()) {
    const bool sameServer = path.server.empty() || path.server == u"." ||
                            text::equalsNoCase(path.server, machine_.name());
    std::u16string buffer;
    std::u16string_view server, ns;
    if (!sameServer || !splitNamespaceView(backslashed(path.nameSpace, buffer), server, ns) ||
        !text::equalsNoCase(ns, nameSpace_))
      return WBEM_E_INVALID_PARAMETER;
  }
  cls = schema_->shared(nameSpace_, path.className);
  return cls ? WBEM_S_NO_ERROR : WBEM_E_INVALID_CLASS;
}

HRESULT WmiService::lookup(std::u16string_view text, std::shared_ptr<const ClassDef>& cls, WmiObject& instance,
                           std::u16string* label) const {
  ObjectPath path;
  if (const HRESULT hr = resolve(text, path, cls); FAILED(hr)) return hr;
  if (path.isClass()) {
    instance = WmiObject(cls, machine_.name(), true);
    return WBEM_S_NO_ERROR;
  }
  std::vector<WmiObject> instances;
  std::vector<std::u16string> labels;
  const DWORD err = machine_.read(wmiFacility(), "GetObject", cls->name, [&](Transaction& tx) -> DWORD {
    if (const HRESULT hr = collect(tx, machine_, cls, nullptr, instances, labels); FAILED(hr)) return asCode(hr);
    std::size_t index = 0;
    if (const HRESULT hr = findInstance(path, cls, instances, index); FAILED(hr)) return asCode(hr);
    instance = std::move(instances[index]);
    if (label) *label = labels[index];
    return ERROR_SUCCESS;
  });
  return toHresult(err);
}

void WmiService::getObjects(const std::vector<std::u16string>& paths, std::vector<WmiObject>& out,
                            std::vector<HRESULT>& found) const {
  out.assign(paths.size(), WmiObject{});
  found.assign(paths.size(), WBEM_E_FAILED);
  if (!schema_) return;
  std::vector<ObjectPath> parsed(paths.size());
  // The instances wanted of each class, by the paths' indexes.
  std::vector<std::pair<std::shared_ptr<const ClassDef>, std::vector<std::size_t>>> wanted;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::shared_ptr<const ClassDef> cls;
    found[i] = resolve(paths[i], parsed[i], cls);
    if (FAILED(found[i])) continue;
    if (parsed[i].isClass()) {
      out[i] = WmiObject(cls, machine_.name(), true);
      continue;
    }
    const auto same = std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == cls; });
    if (same == wanted.end()) wanted.push_back({cls, {i}});
    else same->second.push_back(i);
  }
  for (const auto& group : wanted) {
    const std::shared_ptr<const ClassDef>& cls = group.first;
    const std::vector<std::size_t>& indexes = group.second;
    std::vector<WmiObject> instances;
    std::vector<std::u16string> labels;
    const DWORD err = machine_.read(wmiFacility(), "GetObject", cls->name, [&](Transaction& tx) -> DWORD {
      if (const HRESULT hr = collect(tx, machine_, cls, nullptr, instances, labels); FAILED(hr)) return asCode(hr);
      std::vector<std::size_t> at(indexes.size(), instances.size());
      for (std::size_t k = 0; k < indexes.size(); ++k) {
        const std::size_t i = indexes[k];
        found[i] = findInstance(parsed[i], cls, instances, at[k]);
        if (FAILED(found[i])) at[k] = instances.size();
      }
      // An instance goes to the last path that names it; those before it take copies.
      for (std::size_t k = 0; k < indexes.size(); ++k) {
        if (at[k] == instances.size()) continue;
        if (std::find(at.begin() + static_cast<std::ptrdiff_t>(k) + 1, at.end(), at[k]) != at.end())
          out[indexes[k]] = instances[at[k]];
        else
          out[indexes[k]] = std::move(instances[at[k]]);
      }
      return ERROR_SUCCESS;
    });
    if (err)
      for (const std::size_t i : indexes) {
        found[i] = toHresult(err);
        out[i] = WmiObject{};
      }
  }
}

HRESULT WmiService::getObject(std::u16string_view path, WmiObject& out) const {
  out = WmiObject{};
  if (!schema_) return WBEM_E_FAILED;
  std::shared_ptr<const ClassDef> cls;
  WmiObject found;
  if (const HRESULT hr = lookup(path, cls, found, nullptr); FAILED(hr)) return hr;
  out = std::move(found);
  return WBEM_S_NO_ERROR;
}

HRESULT WmiService::execQuery(std::u16string_view wql, std::uint32_t maximum, std::vector<WmiObject>& out) const {
  out.clear();
  if (!schema_) return WBEM_E_FAILED;
  std::shared_ptr<const PreparedQuery> prepared;
  const auto classOf = [this](std::u16string_view name) { return schema_->shared(nameSpace_, name); };
  if (const HRESULT hr = queryCache().prepare(wql, classOf, prepared); FAILED(hr)) return hr;
  const std::shared_ptr<const ClassDef>& cls = prepared->cls;
  std::vector<WmiObject> instances, result;
  std::vector<std::u16string> labels;
  const DWORD err = machine_.read(wmiFacility(), "ExecQuery", cls->name, [&](Transaction& tx) -> DWORD {
    return asCode(collect(tx, machine_, cls, &prepared->wanted, instances, labels));
  });
  if (err) return toHresult(err);
  for (auto& o : instances) {
    if (result.size() >= maximum) break;
    if (!prepared->bound.matches([&](std::u16string_view name) { return o.value(name); })) continue;
    for (std::size_t i = 0; i < cls->properties.size(); ++i)
      if (!prepared->kept[i]) o.setAt(i, CimValue::null(cls->properties[i].type, cls->properties[i].array));
    result.push_back(std::move(o));
  }
  out = std::move(result);
  return WBEM_S_NO_ERROR;
}

HRESULT WmiService::putInstance(const WmiObject& object) const {
  if (!schema_) return WBEM_E_FAILED;
  if (!object || object.isClass()) return WBEM_E_INVALID_PARAMETER;
  std::shared_ptr<const ClassDef> cls;
  WmiObject stored;
  std::u16string label;
  if (const HRESULT hr = lookup(object.relPath(), cls, stored, &label); FAILED(hr)) return hr;
  PropertyValues changes;
  for (std::size_t i = 0; i < cls->properties.size(); ++i) {
    const PropertyDef& p = cls->properties[i];
    const CimValue wanted = object.value(p.name);
    CimValue typed;
    if (FAILED(coerce(wanted, p.type, p.array, typed))) return WBEM_E_TYPE_MISMATCH;
    if (typed == stored.values()[i]) continue;
    if (!p.write) return WBEM_E_INVALID_PARAMETER;
    changes.emplace_back(p.name, typed);
  }
  if (changes.empty()) return WBEM_S_NO_ERROR;
  if (const auto provider = findProvider(cls->nameSpace, cls->name)) {
    const PropertyValues keys = stored.keys();
    return provider->put(machine_, *cls, keys, changes);
  }
  std::vector<Arg> args{{u"path", stored.relPath()}};
  for (const auto& a : argsOf(changes)) args.push_back(a);
  const DWORD err = machine_.write(wmiFacility(), "PutInstance", cls->name, args, [&](Transaction& tx) -> DWORD {
    for (const auto& [name, value] : changes)
      if (const DWORD e = storeStatic(tx, *cls, label, name, value)) return e;
    return ERROR_SUCCESS;
  });
  return toHresult(err);
}

HRESULT WmiService::execMethod(std::u16string_view path, std::u16string_view methodName, const PropertyValues& in,
                               PropertyValues& out) const {
  out.clear();
  if (!schema_) return WBEM_E_FAILED;
  std::shared_ptr<const ClassDef> cls;
  WmiObject target;
  std::u16string label;
  if (const HRESULT hr = lookup(path, cls, target, &label); FAILED(hr)) return hr;
  const MethodDef* method = cls->method(methodName);
  if (!method || method->isStatic != target.isClass()) return WBEM_E_INVALID_METHOD;
  PropertyValues inputs;
  for (const auto& [name, value] : in) {
    const ParameterDef* p = method->input(name);
    if (!p) return WBEM_E_INVALID_PARAMETER;
    CimValue typed;
    if (FAILED(coerce(value, p->type, p->array, typed))) return WBEM_E_TYPE_MISMATCH;
    inputs.emplace_back(p->name, std::move(typed));
  }
  PropertyValues results;
  for (const auto& p : method->out) results.emplace_back(p.name, CimValue::null(p.type, p.array));
  if (const auto provider = findProvider(cls->nameSpace, cls->name)) {
    const PropertyValues keys = target.keys();
    if (const HRESULT hr = provider->execMethod(machine_, *cls, *method, target.isClass() ? nullptr : &keys, inputs,
                                                results);
        FAILED(hr))
      return hr;
  } else {
    std::vector<Arg> args{{u"path", target.relPath()}, {u"method", method->name}};
    for (const auto& a : argsOf(inputs)) args.push_back(a);
    std::optional<std::int64_t> returned;
    const DWORD err = machine_.write(wmiFacility(), "ExecMethod", cls->name, args, [&](Transaction& tx) -> DWORD {
      if (const DWORD e = scriptedReturn(tx, *cls, label, method->name, returned)) return e;
      return returned ? ERROR_SUCCESS : asCode(WBEM_E_NOT_SUPPORTED);
    });
    if (err) return toHresult(err);
    for (auto& [name, value] : results)
      if (name == u"ReturnValue") coerce(CimValue::sint(*returned, CIM_SINT64), value.type(), false, value);
  }
  out = std::move(results);
  return WBEM_S_NO_ERROR;
}

}  // namespace kes::wmi
